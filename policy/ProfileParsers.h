#pragma once

#include "policy/PolicySettings.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct json_t;

namespace GroupPolicy
{
// The server's numbers of the profile kinds, the keys of a profile set.
enum ProfileType : int
{
    GeneralProfileType = 1,
    SystemDetailsProfileType = 5,
    SyslogProfileType = 6,
    NetworkProfileType = 12,
    PerformanceProfileType = 13,
    MonitoredServicesProfileType = 16,
    StatusProfileType = 18,
    StorageProfileType = 19,
};

// A profile text is refused before parsing when it is bigger than this or
// holds more objects and arrays than this: a megabyte of JSON can otherwise
// cost the parser hundreds of megabytes. Real profile sets are kilobytes.
constexpr std::size_t MaxProfileTextSize = 1024 * 1024;
constexpr std::size_t MaxProfileJsonContainers = 50000;

// Readers of one member of a JSON object. A member that is missing, or whose
// JSON type the reader does not accept, leaves the target as it was.
void ReadJsonBool(const json_t* object, const char* key, bool& target);
void ReadJsonOptionalBool(const json_t* object, const char* key, std::optional<bool>& target);
// Stores the low 32 bits of an integer; returns whether it stored.
bool ReadJsonInt(const json_t* object, const char* key, std::int32_t& target);
void ReadJsonOptionalInt(const json_t* object, const char* key, std::optional<std::int32_t>& target);
// Counts of minutes: negative values are ignored.
void ReadJsonOptionalCount(const json_t* object, const char* key, std::optional<std::int64_t>& target);
// The low 16 bits of an integer.
void ReadJsonOptionalPort(const json_t* object, const char* key, std::optional<std::uint16_t>& target);
// Integers 0 to 3; any other value is ignored.
void ReadJsonPriority(const json_t* object, const char* key, NotificationPriority& target);
void ReadJsonOptionalPriority(const json_t* object, const char* key,
                              std::optional<NotificationPriority>& target);
// Only numbers written with a fraction or an exponent: 10 is refused, 10.0 taken.
void ReadJsonReal(const json_t* object, const char* key, double& target);
void ReadJsonString(const json_t* object, const char* key, std::string& target);

// Each parser takes one profile text, a JSON array of profiles, and throws
// std::runtime_error naming the profile kind when the text is not such an
// array or a profile lacks its "ProfileId" or "Settings". The single-record
// parsers write every profile of the array, in order, into the record given.
void ParseGeneralProfile(const std::string& text, GeneralProfile& profile);
void ParseSystemDetailsProfile(const std::string& text, SystemDetailsProfile& profile);
void ParseSyslogProfile(const std::string& text, SyslogProfile& profile);
std::vector<NetworkProfile> ParseNetworkProfiles(const std::string& text);
std::vector<PerformanceProfile> ParsePerformanceProfiles(const std::string& text);
std::vector<MonitoredServicesProfile> ParseMonitoredServicesProfiles(const std::string& text);
std::vector<StatusProfile> ParseStatusProfiles(const std::string& text);
std::vector<StorageProfile> ParseStorageProfiles(const std::string& text);
} // namespace GroupPolicy
