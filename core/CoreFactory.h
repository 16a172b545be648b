#pragma once

#include "core/ICoreFactory.h"

namespace Core
{
// Stateless; the daemon's one instance is a constant global that exists before
// any static constructor runs.
class CoreFactory : public ICoreFactory
{
  public:
    constexpr CoreFactory() = default;

    std::unique_ptr<ICommandExecutor>
    CreateCommandExecutor(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                          const ComputerIdSource& computerId) const override;
    std::unique_ptr<INetwork> CreateNetwork() const override;
    std::unique_ptr<ITrackableCommandHandler>
    CreateTrackableCommandHandler(const std::shared_ptr<ICommandExecutor>& executor,
                                  const ComputerIdSource& computerId) const override;
    std::unique_ptr<IWorkflowGetVariable>
    CreateWorkflowGetVariable(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                              const ComputerIdSource& computerId) const override;
};
} // namespace Core
