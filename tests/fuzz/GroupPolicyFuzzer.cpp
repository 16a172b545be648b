// libFuzzer target: the group policy as the server sends it, loaded through
// the agent's own loading code from a server that answers with the input.
// First byte: 0 the policy bytes (a GroupPolicyData message, gzip-compressed
// or not: gzip inflation, the protobuf reader and the conversion), 1 a
// profile answer whose items are the input's NUL-separated parts, each a type
// byte and the profile's gzip bytes, 2 the server's feature text.

#include "policy/GroupPolicyConversion.h"
#include "policy/GroupPolicyLoading.h"
#include "policy/GroupPolicyStore.h"
#include "policy/IGroupPolicyServer.h"
#include "policy/ProfileParsers.h"
#include "policy/ServerSupportedFeatures.h"
#include "tests/fuzz/FuzzSupport.h"

#include <google/protobuf/stubs/logging.h>

namespace
{
using namespace GroupPolicy;

constexpr int kTypes[] = {GeneralProfileType,     SystemDetailsProfileType,     SyslogProfileType,
                          NetworkProfileType,     PerformanceProfileType,       MonitoredServicesProfileType,
                          StatusProfileType,      StorageProfileType};

// Every load asks with a new serial number, so none is skipped as loaded already.
std::string NextSerial()
{
    static unsigned long serial = 0;
    return "fuzz-" + std::to_string(++serial);
}

class Server : public IGroupPolicyServer
{
  public:
    explicit Server(const Fuzz::Choice& input) : m_input(input) {}

    std::optional<std::string> GetServerSupportedFeatures(const std::string&) override
    {
        return m_input.index == 1 ? std::string("11111111") : m_input.text;
    }
    std::optional<ProfilesAnswer> GetGroupPolicyProfilesAdaptedForComputer(const std::string&,
                                                                           const std::string&) override
    {
        ProfilesAnswer answer;
        answer.SerialNumber = NextSerial();
        answer.ProfilesData.emplace();
        for (const auto& part : Fuzz::Parts(m_input.text, 4))
            if (!part.empty())
                answer.ProfilesData->push_back(
                    {kTypes[static_cast<unsigned char>(part[0]) % std::size(kTypes)], part.substr(1)});
        return answer;
    }
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByIdentifier(const std::string&,
                                                                     const std::string&) override
    {
        return PolicyBytesAnswer{NextSerial(), m_input.text, false};
    }
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByGroupName(const std::string& group,
                                                                    const std::string& serial) override
    {
        return GetGroupPolicyBytesByIdentifier(group, serial);
    }
    std::string LastError() const override { return {}; }

  private:
    const Fuzz::Choice& m_input;
};

class Environment : public IGroupPolicyEnvironment
{
  public:
    explicit Environment(const Fuzz::Choice& input) : m_input(input) {}
    std::unique_ptr<IGroupPolicyServer> Connect() override { return std::make_unique<Server>(m_input); }
    PolicySettings GetLocalPolicySettings() const override { return {}; }
    std::string GetToken() const override { return "token"; }
    std::string GetComputerGroup() const override { return "group"; }

  private:
    const Fuzz::Choice& m_input;
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    // The protobuf reader's own complaints (invalid UTF-8 in a string field)
    // would fill the output; the parse result is what counts.
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (!Fuzz::Choose(data, size, 3, choice))
        return 0;
    Environment environment(choice);
    switch (choice.index)
    {
    case 0: {
        PolicySettings settings;
        Fuzz::Keep(ParseGroupPolicyData(settings, choice.text));
        Fuzz::Keep(LoadPolicyBytes(environment, "computer"));
        break;
    }
    case 1: Fuzz::Keep(LoadProfiles(environment, "computer")); break;
    default: Fuzz::Keep(ParseServerSupportedFeatures(choice.text)[7]); break;
    }
    // The store is the process's own: each input starts from the local settings.
    GroupPolicyStore::Instance().Clear(PolicySettings{});
    return 0;
}
