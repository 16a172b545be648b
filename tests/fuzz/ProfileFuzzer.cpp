// libFuzzer target: the group policy profiles, the JSON texts the server sends
// per profile type. First byte: the type (general, system details, syslog,
// network, performance, monitored services, status, storage); the rest is the
// text, read by the profile parser and then loaded into a store as the agent does.

#include "policy/GroupPolicyStore.h"
#include "policy/ProfileParsers.h"
#include "tests/fuzz/FuzzSupport.h"

#include <stdexcept>

namespace
{
using namespace GroupPolicy;

constexpr int kTypes[] = {GeneralProfileType,           SystemDetailsProfileType, SyslogProfileType,
                          NetworkProfileType,           PerformanceProfileType,   MonitoredServicesProfileType,
                          StatusProfileType,            StorageProfileType};

void Parse(int type, const std::string& text)
{
    switch (type)
    {
    case GeneralProfileType: {
        GeneralProfile profile;
        ParseGeneralProfile(text, profile);
        break;
    }
    case SystemDetailsProfileType: {
        SystemDetailsProfile profile;
        ParseSystemDetailsProfile(text, profile);
        break;
    }
    case SyslogProfileType: {
        SyslogProfile profile;
        ParseSyslogProfile(text, profile);
        break;
    }
    case NetworkProfileType: Fuzz::Keep(ParseNetworkProfiles(text).size()); break;
    case PerformanceProfileType: Fuzz::Keep(ParsePerformanceProfiles(text).size()); break;
    case MonitoredServicesProfileType: Fuzz::Keep(ParseMonitoredServicesProfiles(text).size()); break;
    case StatusProfileType: Fuzz::Keep(ParseStatusProfiles(text).size()); break;
    default: Fuzz::Keep(ParseStorageProfiles(text).size()); break;
    }
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (!Fuzz::Choose(data, size, std::size(kTypes), choice))
        return 0;
    const int type = kTypes[choice.index];
    try
    {
        Parse(type, choice.text);
    }
    catch (const std::runtime_error&)
    {
        // The parsers' way of refusing a text; anything else ends the run.
    }
    GroupPolicyStore store;
    store.LoadProfiles(PolicySettings{}, {{type, choice.text}});
    Fuzz::Keep(store.GetNetworkProfiles().size() + store.GetPerformanceProfiles().size() +
               store.GetMonitoredServicesProfiles().size() + store.GetStatusProfiles().size() +
               store.GetStorageProfiles().size());
    return 0;
}
