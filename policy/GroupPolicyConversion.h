#pragma once

#include "policy/PolicySettings.h"

#include <string>

namespace ZN::Monitor::Types::GroupPolicies
{
class GroupPolicyData;
class GroupPolicyService;
} // namespace ZN::Monitor::Types::GroupPolicies

namespace GroupPolicy
{
// Parses serialized GroupPolicyData bytes and converts them into `settings`.
// False, with `settings` untouched, when the bytes are malformed: not the wire
// format, cut short, or a known field sent with another wire type. Numbers
// unknown to the schema are skipped.
bool ParseGroupPolicyData(PolicySettings& settings, const std::string& bytes);

// Copies the message into the settings field by field; targets the message
// has no field for keep their values.
void ConvertGroupPolicyData(PolicySettings& settings,
                            const ZN::Monitor::Types::GroupPolicies::GroupPolicyData& data);

void ConvertGroupPolicyService(PolicyService& service,
                               const ZN::Monitor::Types::GroupPolicies::GroupPolicyService& message);
} // namespace GroupPolicy
