#pragma once

#include "policy/IGroupPolicyServer.h"

#include <memory>
#include <string>

namespace GroupPolicy
{
// What a group policy load uses of the running agent: a new Connection from
// the current configuration for every attempt, and the configuration itself.
class GroupPolicyEnvironment : public IGroupPolicyEnvironment
{
  public:
    std::unique_ptr<IGroupPolicyServer> Connect() override;
    PolicySettings GetLocalPolicySettings() const override;
    std::string GetToken() const override;
    std::string GetComputerGroup() const override;
};

// The group policy loader thread's whole work: loads the computer's group
// policy from the server into the store. True when a new policy was applied
// (the caller then refreshes the agent features). Never throws.
bool LoadGroupPolicy(const std::string& computerId);
} // namespace GroupPolicy
