#pragma once

#include "policy/IGroupPolicyServer.h"

#include <memory>
#include <optional>
#include <string>

class Connection;
struct ConnectionSettings;

namespace GroupPolicy
{
// The group policy operations of one short-lived Connection. Answers are
// copied out of the connection's SOAP context, so they outlive it.
class GroupPolicyServer : public IGroupPolicyServer
{
  public:
    // A connection from the current configuration.
    GroupPolicyServer();
    explicit GroupPolicyServer(const ConnectionSettings& settings);
    ~GroupPolicyServer() override;
    GroupPolicyServer(const GroupPolicyServer&) = delete;
    GroupPolicyServer& operator=(const GroupPolicyServer&) = delete;

    std::optional<std::string> GetServerSupportedFeatures(const std::string& computerId) override;
    std::optional<ProfilesAnswer>
    GetGroupPolicyProfilesAdaptedForComputer(const std::string& computerId,
                                             const std::string& serialNumber) override;
    std::optional<PolicyBytesAnswer>
    GetGroupPolicyBytesByIdentifier(const std::string& computerId, const std::string& serialNumber) override;
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByGroupName(const std::string& groupName,
                                                                    const std::string& serialNumber) override;
    std::string LastError() const override;

  private:
    std::unique_ptr<Connection> m_connection;
};
} // namespace GroupPolicy
