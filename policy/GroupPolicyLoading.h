#pragma once

#include "policy/IGroupPolicyServer.h"

#include <cstddef>
#include <optional>
#include <string>

namespace GroupPolicy
{
// Policy bytes, inflated or not, above this size are refused, and so is a
// policy with more monitored services than this: a real policy message is a
// few kilobytes, and every reader of the store copies the service list.
constexpr std::size_t MaxPolicyBytesSize = 1024 * 1024;
constexpr std::size_t MaxPolicyServices = 10000;

// Fetches the computer's group policy, as profiles when the server offers them
// and as a GroupPolicyData message otherwise, and hands it to the store. True
// when a new policy was applied and its serial number recorded; false when
// nothing new was loaded (same serial number, a forced clean, every attempt
// failed, or a policy that could not be applied; such a policy is tried again
// by the next load).
bool LoadProfiles(IGroupPolicyEnvironment& environment, const std::string& computerId);
bool LoadPolicyBytes(IGroupPolicyEnvironment& environment, const std::string& computerId);

// The answer's serial number ("null" when it carries none) when it differs from
// the store's; empty when that policy is loaded already.
std::string CheckSerialNumber(const std::optional<std::string>& serialNumber);
// Records the serial number in the store; always true.
bool SetLoadedSerialNumber(const std::string& serialNumber);
// Drops the group policy: the store returns to the local settings.
void Clear(IGroupPolicyEnvironment& environment);
} // namespace GroupPolicy
