// Group policy loads as the agent's loader thread runs them: the real
// configuration, real connections and the loopback management server, on the
// profiles path and on the protobuf path.

#include "policy/GroupPolicyStore.h"
#include "protobuf/GroupPolicyData.pb.h"
#include "soap/client/GroupPolicyEnvironment.h"
#include "soap/client/TrafficLog.h"
#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Gzip.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <google/protobuf/unknown_field_set.h>
#include <memory>
#include <openssl/evp.h>
#include <sstream>
#include <thread>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Sev = boost::log::trivial::severity_level;
using ZN::Monitor::Types::GroupPolicies::GroupPolicyData;

namespace
{
constexpr const char* ComputerId = "pc-17";
constexpr const char* Features = "GetServerSupportedFeatures";
constexpr const char* Profiles = "GetGroupPolicyProfilesAdaptedForComputer";
constexpr const char* ById = "GetGroupPolicyBytesByIdentifier";
constexpr const char* ByGroup = "GetGroupPolicyBytesByGroupName";

std::string Base64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// A token that names the loopback server as the agent's server.
std::string TokenFor(const std::string& address)
{
    return Base64(R"({"alg":"HS256"})") + "." + Base64(R"({"srv":")" + address + R"("})") + ".c2ln";
}

std::string Serialized(const GroupPolicyData& data)
{
    std::string bytes;
    data.SerializeToString(&bytes);
    return bytes;
}

// A policy as the server builds it, with the secret of an integration.
GroupPolicyData SamplePolicy()
{
    GroupPolicyData data;
    data.set_name("Linux servers");
    data.mutable_allowrestart()->set_value(false);
    data.mutable_monitorping()->set_value(true);
    data.set_pingserver("policy.example");
    data.set_sendnotificationonlowstoragespacesystem(true);
    data.mutable_lowstoragespacesystem()->set_units(7);
    data.mutable_lowstoragespacesystem()->set_nanos(250000000);
    data.add_services()->set_name("sshd");
    data.set_pagerdutyservicekey("pd-secret-4711");
    return data;
}

std::string BytesResult(const std::string& operation, const std::string& serial, const std::string& payload,
                        bool clean = false)
{
    return ::Test::Reply::Element(
        operation, "<ns1:" + operation + "Result><ns1:SerialNumber>" + serial +
                       "</ns1:SerialNumber><ns1:PolicyProtoBytes>" + Base64(payload) +
                       "</ns1:PolicyProtoBytes><ns1:ForcePolicyClean>" + (clean ? "true" : "false") +
                       "</ns1:ForcePolicyClean></ns1:" + operation + "Result>");
}

// Items: (key, element content of Value, or none for an item without Value).
std::string ProfilesResult(const std::string& serial,
                           const std::vector<std::pair<int, std::optional<std::string>>>& items,
                           bool clean = false)
{
    std::string content = "<ns1:" + std::string(Profiles) + "Result><ns1:SerialNumber>" + serial +
                          "</ns1:SerialNumber><ns1:ProfilesData>";
    for (const auto& [key, value] : items)
    {
        content += "<ns1:ProfilesDataItem><ns1:Key>" + std::to_string(key) + "</ns1:Key>";
        if (value)
            content += "<ns1:Value>" + *value + "</ns1:Value>";
        content += "</ns1:ProfilesDataItem>";
    }
    content += "</ns1:ProfilesData><ns1:ForcePolicyClean>" + std::string(clean ? "true" : "false") +
               "</ns1:ForcePolicyClean></ns1:" + Profiles + "Result>";
    return ::Test::Reply::Element(Profiles, content);
}

std::string GzipBase64(const std::string& text)
{
    return Base64(::Test::GzipCompress(text));
}

// The serial number a request sent.
std::string SentSerial(const ::Test::RecordedRequest& request)
{
    if (request.body.find("<ns1:serialNumber/>") != std::string::npos)
        return "";
    const std::string open = "<ns1:serialNumber>";
    const std::size_t start = request.body.find(open);
    if (start == std::string::npos)
        return "<none>";
    const std::size_t end = request.body.find("</ns1:serialNumber>", start);
    return request.body.substr(start + open.size(), end - start - open.size());
}

std::vector<std::string> SentSerials(const std::vector<::Test::RecordedRequest>& requests)
{
    std::vector<std::string> serials;
    for (const auto& request : requests)
        serials.push_back(SentSerial(request));
    return serials;
}

class GroupPolicyLoadTest : public LiveClientTest
{
  protected:
    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        server = std::make_unique<::Test::LoopbackServer>(::Test::LoopbackServer::Https);
        ASSERT_TRUE(WriteConfig("Token=\"" + TokenFor(server->Address()) + "\""));
        Store().Clear(Configuration::Instance().GetPolicySettings());
        Store().SetSerialNumber("");
    }

    // The account attributes, the computer's group and local rules that a
    // group policy overrides or adds to.
    static bool WriteConfig(const std::string& account, const std::string& more = {})
    {
        return ::Test::WriteAndLoadConfig(account,
                                          "<ComputerInformation Name=\"pc\" Group=\"Servers\"/>\n"
                                          "<AllowedCommands><Restart Allowed=\"true\"/></AllowedCommands>\n"
                                          "<Network><Ping Enabled=\"true\" Server=\"local.example\"/>"
                                          "</Network>\n" +
                                              more);
    }

    static GroupPolicyStore& Store() { return GroupPolicyStore::Instance(); }

    void AnswerFeatures(const std::string& text)
    {
        server->Answer(Features, ::Test::Reply::Soap(::Test::Reply::Element(
                                     Features, "<ns1:GetServerSupportedFeaturesResult>" + text +
                                                   "</ns1:GetServerSupportedFeaturesResult>")));
    }

    static void ExpectLocalOnly()
    {
        EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, true);
        const auto network = Store().GetNetworkProfiles();
        ASSERT_EQ(network.size(), 1u);
        EXPECT_EQ(network[0].PingServer, "local.example");
        EXPECT_TRUE(Store().GetStorageProfiles().empty());
        EXPECT_TRUE(Store().GetMonitoredServicesProfiles().empty());
    }

    static void ExpectSamplePolicy()
    {
        EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, false);
        const auto network = Store().GetNetworkProfiles();
        ASSERT_EQ(network.size(), 2u);
        EXPECT_EQ(network[0].PingServer, "local.example");
        EXPECT_EQ(network[1].PingServer, "policy.example");
        const auto storage = Store().GetStorageProfiles();
        ASSERT_EQ(storage.size(), 1u);
        EXPECT_EQ(storage[0].LowStorageSpaceSystem, 7.25);
        const auto services = Store().GetMonitoredServicesProfiles();
        ASSERT_EQ(services.size(), 1u);
        ASSERT_EQ(services[0].Services.size(), 1u);
        EXPECT_EQ(services[0].Services[0].Name, "sshd");
    }

    std::unique_ptr<::Test::LoopbackServer> server;
};

TEST_F(GroupPolicyLoadTest, PolicyBytesApplyOncePerSerialAndCleanClears)
{
    AnswerFeatures("00000000");
    server->Answer(ById, ::Test::Reply::Soap(
                             BytesResult(ById, "S-1", ::Test::GzipCompress(Serialized(SamplePolicy())))));
    EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectSamplePolicy();
    EXPECT_EQ(Store().GetSerialNumber(), "S-1");
    // Without profile support nothing asks for profiles, and with a token
    // nothing asks by group name.
    EXPECT_EQ(server->Count(Profiles), 0u);
    EXPECT_EQ(server->Count(ByGroup), 0u);
    ASSERT_EQ(server->Count(ById), 1u);
    EXPECT_THAT(server->Requests(ById)[0].body,
                HasSubstr("<ns1:computerIdentifier>pc-17</ns1:computerIdentifier>"));

    // The same serial number again: asked with it, nothing changes.
    EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectSamplePolicy();

    // A changed serial number applies the new policy over the local settings.
    GroupPolicyData next;
    next.mutable_allowlogin()->set_value(true);
    server->Answer(ById,
                   ::Test::Reply::Soap(BytesResult(ById, "S-2", ::Test::GzipCompress(Serialized(next)))));
    EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    EXPECT_EQ(Store().GetSerialNumber(), "S-2");
    EXPECT_EQ(Store().GetGeneralProfile().AllowLogin, true);
    EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, true);
    ASSERT_EQ(Store().GetNetworkProfiles().size(), 2u);
    EXPECT_EQ(Store().GetNetworkProfiles()[1].PingServer, "");

    // "Clean": back to the local settings; the serial number stays.
    server->Answer(ById, ::Test::Reply::Soap(BytesResult(ById, "S-3", "", true)));
    EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectLocalOnly();
    EXPECT_EQ(Store().GetGeneralProfile().AllowLogin, std::nullopt);
    EXPECT_EQ(Store().GetSerialNumber(), "S-2");

    EXPECT_THAT(SentSerials(server->Requests(ById)), ElementsAre("", "S-1", "S-1", "S-2"));
}

TEST_F(GroupPolicyLoadTest, CorruptPolicyBytesFailKeepThePolicyAndAreFetchedAgain)
{
    AnswerFeatures("00000000");
    server->Answer(ById, ::Test::Reply::Soap(BytesResult(ById, "S-1", Serialized(SamplePolicy()))));
    ASSERT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));

    const std::string good = Serialized(SamplePolicy());
    const struct
    {
        const char* what;
        std::string payload;
    } cases[] = {
        {"gzip cut short", ::Test::GzipCompress(good).substr(0, 20)},
        {"gzip of a truncated message", ::Test::GzipCompress(good.substr(0, good.size() - 2))},
        {"gzip bomb", ::Test::GzipCompress(std::string(32 * 1024 * 1024, '\0'))},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        server->Answer(ById, ::Test::Reply::Soap(BytesResult(ById, "S-2", c.payload)));
        ::Test::LogCapture log;
        EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
        const auto errors = log.Messages(Sev::error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_THAT(errors[0], HasSubstr("Exception while parsing group policy bytes: "));
        ExpectSamplePolicy();
        EXPECT_EQ(Store().GetSerialNumber(), "S-1");
    }

    // The policy was never recorded, so the next reload asks for it again.
    server->Answer(ById, ::Test::Reply::Soap(BytesResult(ById, "S-2", ::Test::GzipCompress(good))));
    EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    EXPECT_EQ(Store().GetSerialNumber(), "S-2");
    EXPECT_EQ(SentSerial(server->Requests(ById).back()), "S-1");
}

TEST_F(GroupPolicyLoadTest, ProfilesApplyOncePerSerialAndCleanClears)
{
    AnswerFeatures("00000001");
    const std::string general = R"([{"ProfileId": 41, "Settings": {"AllowShutDown": true}}])";
    const std::string network =
        R"([{"ProfileId": 7, "Settings": {"MonitorPing": true, "PingServer": "profile.example"}}])";
    const std::string storage = R"([{"ProfileId": 19, "Settings": {"LowStorageSpaceOther": 3.5}}])";
    server->Answer(Profiles, ::Test::Reply::Soap(ProfilesResult(
                                 "P-1", {{1, GzipBase64(R"([{"ProfileId": 40, "Settings": {}}])")},
                                         {1, GzipBase64(general)}, // the later text of a type wins
                                         {12, GzipBase64(network)},
                                         {13, std::nullopt},       // no text: skipped
                                         {16, Base64("not gzip")}, // its own error, the rest loads
                                         {18, std::string()},      // an empty text: the same
                                         {19, GzipBase64(storage)}})));
    {
        ::Test::LogCapture log;
        EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
        const auto errors = log.Messages(Sev::error);
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_THAT(errors[0], HasSubstr("Exception while decompressing profile 16: "));
        EXPECT_THAT(errors[1], HasSubstr("Exception while decompressing profile 18: "));
    }
    EXPECT_EQ(Store().GetSerialNumber(), "P-1");
    EXPECT_EQ(Store().GetGeneralProfile().ProfileId, 41);
    EXPECT_EQ(Store().GetGeneralProfile().AllowShutDown, true);
    EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, true); // local, not overridden
    ASSERT_FALSE(Store().GetNetworkProfiles().empty());
    EXPECT_EQ(Store().GetNetworkProfiles()[0].PingServer, "profile.example");
    ASSERT_EQ(Store().GetStorageProfiles().size(), 1u);
    EXPECT_EQ(Store().GetStorageProfiles()[0].LowStorageSpaceOther, 3.5);
    EXPECT_EQ(server->Count(ById), 0u);
    EXPECT_EQ(server->Count(ByGroup), 0u);

    // The same serial number: nothing changes.
    EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
    EXPECT_EQ(Store().GetGeneralProfile().ProfileId, 41);

    // A changed serial number loads from the local settings up.
    server->Answer(Profiles, ::Test::Reply::Soap(ProfilesResult("P-2", {{19, GzipBase64(storage)}})));
    EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    EXPECT_EQ(Store().GetSerialNumber(), "P-2");
    EXPECT_EQ(Store().GetGeneralProfile().ProfileId, NoProfileId);
    EXPECT_EQ(Store().GetGeneralProfile().AllowShutDown, std::nullopt);
    EXPECT_EQ(Store().GetNetworkProfiles()[0].PingServer, "local.example");

    server->Answer(Profiles, ::Test::Reply::Soap(ProfilesResult("P-3", {}, true)));
    EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectLocalOnly();
    EXPECT_EQ(Store().GetSerialNumber(), "P-2");

    EXPECT_THAT(SentSerials(server->Requests(Profiles)), ElementsAre("", "P-1", "P-1", "P-2"));
    EXPECT_EQ(server->Count(Features), 4u);
}

// Whatever the profile request lacks, three attempts and then the bytes.
TEST_F(GroupPolicyLoadTest, ProfilesFallBackToPolicyBytesAfterThreeAttempts)
{
    const struct
    {
        const char* what;
        ::Test::Reply reply;
    } cases[] = {
        {"server fault", ::Test::Reply::Fault("soap:Server", "Profiles are down")},
        {"no result", ::Test::Reply::Soap(::Test::Reply::Element(Profiles))},
        {"no item decompresses", ::Test::Reply::Soap(ProfilesResult("P-1", {{1, Base64("plain")}}))},
    };
    AnswerFeatures("00000001");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Store().SetSerialNumber("");
        server->ClearRequests();
        server->Answer(Profiles, c.reply);
        server->Answer(ById, ::Test::Reply::Soap(BytesResult(ById, "S-1", Serialized(SamplePolicy()))));
        EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
        EXPECT_EQ(server->Count(Profiles), 3u);
        EXPECT_EQ(server->Count(ById), 1u);
        EXPECT_EQ(Store().GetSerialNumber(), "S-1");
        ExpectSamplePolicy();
    }

    // A server that cannot tell its features is one without profiles.
    Store().SetSerialNumber("");
    server->ClearRequests();
    server->Answer(Features, ::Test::Reply::Fault("soap:Server", "no such operation"));
    EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    EXPECT_EQ(server->Count(Profiles), 0u);
    EXPECT_EQ(server->Count(ById), 1u);
}

TEST_F(GroupPolicyLoadTest, WithoutTokenTheGroupNameIsAsked)
{
    ASSERT_TRUE(WriteConfig("Username=\"agent-user\" Password=\"agent-secret\" UseCustomServer=\"true\" "
                            "CustomServerAddress=\"" +
                            server->Address() + "\""));
    AnswerFeatures("0");
    server->Answer(ByGroup, ::Test::Reply::Soap(BytesResult(ByGroup, "G-1", Serialized(SamplePolicy()))));
    EXPECT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectSamplePolicy();
    EXPECT_EQ(server->Count(ById), 0u);
    ASSERT_EQ(server->Count(ByGroup), 1u);
    EXPECT_THAT(server->Requests(ByGroup)[0].body, HasSubstr("<ns1:groupName>Servers</ns1:groupName>"));
}

// A refused identifier request falls back to the group name in the same
// attempt; empty policy bytes are asked for again, three times in all.
TEST_F(GroupPolicyLoadTest, IdentifierFailureAndEmptyBytes)
{
    AnswerFeatures("0");
    server->Answer(ById, ::Test::Reply::Fault("soap:Server", "unknown computer"));
    server->Answer(ByGroup, ::Test::Reply::Soap(BytesResult(ByGroup, "G-1", "")));
    EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
    EXPECT_EQ(server->Count(ById), 3u);
    EXPECT_EQ(server->Count(ByGroup), 3u);
    EXPECT_EQ(Store().GetSerialNumber(), "");
    ExpectLocalOnly();
}

TEST_F(GroupPolicyLoadTest, UnreachableServerLoadsNothing)
{
    const std::uint16_t port = server->Port();
    server.reset(); // nothing listens there any more
    ASSERT_TRUE(WriteConfig("Token=\"" + TokenFor("127.0.0.1:" + std::to_string(port)) + "\""));
    ::Test::LogCapture log;
    EXPECT_FALSE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectLocalOnly();
    EXPECT_EQ(Store().GetSerialNumber(), "");
    const auto errors = log.Messages(Sev::error);
    ASSERT_FALSE(errors.empty());
    EXPECT_THAT(errors.back(), HasSubstr("Last error getting group policy bytes "));
}

// The policy message holds the secrets of integrations: with traffic logs on,
// its bytes must not land in them.
TEST_F(GroupPolicyLoadTest, PolicyBytesStayOutOfTrafficLogs)
{
    const std::string inbound = std::string(TrafficLog::Folder) + "/" + TrafficLog::InboundFile;
    std::filesystem::remove(inbound);
    ASSERT_TRUE(
        WriteConfig("Token=\"" + TokenFor(server->Address()) + "\"", "<logTraffic>true</logTraffic>\n"));
    AnswerFeatures("0");
    const std::string payload = Serialized(SamplePolicy());
    server->Answer(ById, ::Test::Reply::Soap(BytesResult(ById, "S-1", payload)));
    ASSERT_TRUE(GroupPolicy::LoadGroupPolicy(ComputerId));
    ExpectSamplePolicy();

    std::ifstream file(inbound);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_THAT(text.str(), HasSubstr("<ns1:SerialNumber>S-1</ns1:SerialNumber>"));
    EXPECT_EQ(text.str().find(Base64(payload)), std::string::npos);
    EXPECT_EQ(text.str().find(Base64(payload).substr(0, 16)), std::string::npos);
}
} // namespace

namespace
{
// A reload command during the start-up load runs two loads at once, each on
// its own connections, while monitors read the store.
TEST_F(GroupPolicyLoadTest, ConcurrentLoadsWhileReading)
{
    GroupPolicyData policyA, policyB;
    for (int i = 0; i < 20; ++i)
        policyA.add_services()->set_name("a");
    for (int i = 0; i < 30; ++i)
        policyB.add_services()->set_name("b");
    const std::string replyA = BytesResult(ById, "S-A", ::Test::GzipCompress(Serialized(policyA)));
    const std::string replyB = BytesResult(ById, "S-B", ::Test::GzipCompress(Serialized(policyB)));
    AnswerFeatures("0");
    auto served = std::make_shared<std::atomic<int>>(0);
    server->SetFallback([served, replyA, replyB](const ::Test::RecordedRequest&)
                        { return ::Test::Reply::Soap(++*served % 2 ? replyA : replyB); });

    // protobuf makes its shared empty unknown-field set on first use, inside a
    // library the thread sanitizer cannot see into; make it before the threads.
    google::protobuf::UnknownFieldSet::default_instance();
    GroupPolicyData warm;
    warm.ParseFromString(Serialized(policyA));

    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r)
        readers.emplace_back(
            [&]
            {
                while (!stop)
                    for (const auto& profile : Store().GetMonitoredServicesProfiles())
                    {
                        const auto& services = profile.Services;
                        const bool allA = services.size() == 20 &&
                                          std::all_of(services.begin(), services.end(),
                                                      [](const PolicyService& s) { return s.Name == "a"; });
                        const bool allB = services.size() == 30 &&
                                          std::all_of(services.begin(), services.end(),
                                                      [](const PolicyService& s) { return s.Name == "b"; });
                        if (!allA && !allB)
                            ++inconsistent;
                    }
            });
    std::vector<std::thread> loaders;
    std::atomic<int> applied{0};
    for (int l = 0; l < 2; ++l)
        loaders.emplace_back(
            [&]
            {
                for (int i = 0; i < 6; ++i)
                    applied += GroupPolicy::LoadGroupPolicy(ComputerId) ? 1 : 0;
            });
    for (auto& loader : loaders)
        loader.join();
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ(inconsistent, 0);
    EXPECT_GT(applied, 0);
    EXPECT_EQ(server->Count(ById), 12u);
    const std::string serial = Store().GetSerialNumber();
    EXPECT_TRUE(serial == "S-A" || serial == "S-B") << serial;
}
} // namespace
