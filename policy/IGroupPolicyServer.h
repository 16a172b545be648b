#pragma once

#include "policy/PolicySettings.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace GroupPolicy
{
// One item of a profile answer: the profile type and its gzip-compressed JSON
// text, which the answer may leave out.
struct ProfileItem
{
    int Key = 0;
    std::optional<std::string> Value;
};

// The answer of GetGroupPolicyProfilesAdaptedForComputer.
struct ProfilesAnswer
{
    std::optional<std::string> SerialNumber;
    std::optional<std::vector<ProfileItem>> ProfilesData;
    bool ForcePolicyClean = false;
};

// The answer of GetGroupPolicyBytesByIdentifier and GetGroupPolicyBytesByGroupName.
// The payload holds secrets of integrations: it is never logged or stored.
struct PolicyBytesAnswer
{
    std::optional<std::string> SerialNumber;
    std::optional<std::string> PolicyProtoBytes;
    bool ForcePolicyClean = false;
};

// The server operations of the group policy, as one short-lived connection
// offers them. An operation that fails returns no answer and leaves its
// reason in LastError; each operation empties LastError first.
class IGroupPolicyServer
{
  public:
    virtual ~IGroupPolicyServer() = default;

    // The feature text; no value when the request failed. Transport failures and
    // refused credentials throw std::runtime_error.
    virtual std::optional<std::string> GetServerSupportedFeatures(const std::string& computerId) = 0;
    virtual std::optional<ProfilesAnswer>
    GetGroupPolicyProfilesAdaptedForComputer(const std::string& computerId,
                                             const std::string& serialNumber) = 0;
    virtual std::optional<PolicyBytesAnswer>
    GetGroupPolicyBytesByIdentifier(const std::string& computerId, const std::string& serialNumber) = 0;
    virtual std::optional<PolicyBytesAnswer>
    GetGroupPolicyBytesByGroupName(const std::string& groupName, const std::string& serialNumber) = 0;
    virtual std::string LastError() const = 0;
};

// What a load needs of the rest of the agent: a fresh connection per attempt
// (empty when none can be made) and the current configuration.
class IGroupPolicyEnvironment
{
  public:
    virtual ~IGroupPolicyEnvironment() = default;

    virtual std::unique_ptr<IGroupPolicyServer> Connect() = 0;
    virtual PolicySettings GetLocalPolicySettings() const = 0;
    virtual std::string GetToken() const = 0;
    virtual std::string GetComputerGroup() const = 0;
};
} // namespace GroupPolicy
