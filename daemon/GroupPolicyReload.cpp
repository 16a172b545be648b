#include "daemon/GroupPolicyReload.h"

#include "common/LogManager.h"
#include "daemon/AgentFeatures.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/DaemonGlobals.h"
#include "soap/client/Connection.h"
#include "soap/client/GroupPolicyEnvironment.h"

#include <exception>

void* reload_group_policy_thread(void*)
{
    try
    {
        if (GroupPolicy::LoadGroupPolicy(ComputerId()))
            RefreshAgentFeatures();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Group policy reload failed: " << e.what();
    }
    return nullptr;
}

bool StartGroupPolicyReload()
{
    // A command thread: the shutdown waits for those before it destroys the
    // services, the configuration and the logger that the load uses.
    return CommandDispatcher::StartCommandThread(ns1__Command__RELOAD_USCOREGROUP_USCOREPOLICY,
                                                 [] { reload_group_policy_thread(nullptr); });
}
