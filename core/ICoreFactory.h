#pragma once

#include "common/ComputerIdSource.h"

#include <memory>
#include <string>

namespace Util
{
class IUtilFactory;
} // namespace Util
namespace Data
{
class IDataSource;
} // namespace Data

namespace Core
{
class ICommandExecutor;
class INetwork;
class ITrackableCommandHandler;
class IWorkflowGetVariable;

// Makes the objects of the command layer. No operation throws: a product that
// cannot be made is an empty pointer. Include the product's own header before
// destroying it.
class ICoreFactory
{
  public:
    virtual ~ICoreFactory() = default;

    // The references must outlive the executor.
    virtual std::unique_ptr<ICommandExecutor>
    CreateCommandExecutor(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                          const ComputerIdSource& computerId) const = 0;
    virtual std::unique_ptr<INetwork> CreateNetwork() const = 0;
    // The handler keeps the reference to the executor's holder, not the
    // executor, and looks at it each time a command is to run.
    virtual std::unique_ptr<ITrackableCommandHandler>
    CreateTrackableCommandHandler(const std::shared_ptr<ICommandExecutor>& executor,
                                  const ComputerIdSource& computerId) const = 0;
    virtual std::unique_ptr<IWorkflowGetVariable>
    CreateWorkflowGetVariable(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                              const ComputerIdSource& computerId) const = 0;
};
} // namespace Core
