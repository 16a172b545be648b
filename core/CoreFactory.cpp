#include "core/CoreFactory.h"

#include "core/CommandExecutor.h"
#include "core/Network.h"
#include "core/TrackableCommandHandler.h"
#include "core/WorkflowGetVariable.h"

namespace Core
{
namespace
{
// A product that cannot be made is an empty pointer; the caller decides what that means.
template <typename Interface, typename Make> std::unique_ptr<Interface> Create(Make make) noexcept
{
    try
    {
        return make();
    }
    catch (...)
    {
        return nullptr;
    }
}
} // namespace

std::unique_ptr<ICommandExecutor> CoreFactory::CreateCommandExecutor(const Util::IUtilFactory& utilFactory,
                                                                     Data::IDataSource& dataSource,
                                                                     const ComputerIdSource& computerId) const
{
    return Create<ICommandExecutor>(
        [&] { return std::make_unique<CommandExecutor>(*this, utilFactory, dataSource, computerId); });
}

std::unique_ptr<INetwork> CoreFactory::CreateNetwork() const
{
    return Create<INetwork>([] { return std::make_unique<Network>(); });
}

std::unique_ptr<ITrackableCommandHandler>
CoreFactory::CreateTrackableCommandHandler(const std::shared_ptr<ICommandExecutor>& executor,
                                           const ComputerIdSource& computerId) const
{
    return Create<ITrackableCommandHandler>(
        [&] { return std::make_unique<TrackableCommandHandler>(*this, executor, computerId); });
}

std::unique_ptr<IWorkflowGetVariable>
CoreFactory::CreateWorkflowGetVariable(const Util::IUtilFactory& utilFactory, Data::IDataSource& dataSource,
                                       const ComputerIdSource& computerId) const
{
    return Create<IWorkflowGetVariable>(
        [&] { return std::make_unique<WorkflowGetVariable>(*this, utilFactory, dataSource, computerId); });
}
} // namespace Core
