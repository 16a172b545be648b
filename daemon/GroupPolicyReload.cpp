#include "daemon/GroupPolicyReload.h"

#include "common/LogManager.h"
#include "daemon/AgentFeatures.h"
#include "daemon/DaemonGlobals.h"
#include "soap/client/GroupPolicyEnvironment.h"

#include <exception>
#include <system_error>
#include <thread>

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
    try
    {
        std::thread(reload_group_policy_thread, nullptr).detach();
        return true;
    }
    catch (const std::system_error& e)
    {
        OVIK_LOG(error) << "Could not start the group policy reload: " << e.what();
        return false;
    }
}
