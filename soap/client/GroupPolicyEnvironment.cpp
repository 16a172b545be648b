#include "soap/client/GroupPolicyEnvironment.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "policy/GroupPolicyLoading.h"
#include "soap/client/GroupPolicyServer.h"

namespace GroupPolicy
{
std::unique_ptr<IGroupPolicyServer> GroupPolicyEnvironment::Connect()
{
    try
    {
        return std::make_unique<GroupPolicyServer>();
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Failed to create a connection for the group policy: " << e.what();
        return nullptr;
    }
}

PolicySettings GroupPolicyEnvironment::GetLocalPolicySettings() const
{
    return Configuration::Instance().GetPolicySettings();
}

std::string GroupPolicyEnvironment::GetToken() const
{
    return Configuration::Instance().GetToken();
}

std::string GroupPolicyEnvironment::GetComputerGroup() const
{
    return Configuration::Instance().GetComputerGroup();
}

bool LoadGroupPolicy(const std::string& computerId)
{
    // The loader runs on a detached thread, where an escaping exception would
    // end the whole agent.
    try
    {
        GroupPolicyEnvironment environment;
        return LoadProfiles(environment, computerId);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Group policy load failed: " << e.what();
        return false;
    }
}
} // namespace GroupPolicy
