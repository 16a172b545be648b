#include "policy/GroupPolicyLoading.h"

#include "common/LogManager.h"
#include "policy/GroupPolicyConversion.h"
#include "policy/GroupPolicyStore.h"
#include "protobuf/GroupPolicyData.pb.h"
#include "tests/support/Gzip.h"
#include "tests/support/LogCapture.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace GroupPolicy;
using boost::log::trivial::debug;
using boost::log::trivial::error;
using boost::log::trivial::info;
using boost::log::trivial::warning;
using ZN::Monitor::Types::GroupPolicies::GroupPolicyData;

namespace
{
// What one server operation does when it is called.
template <typename Answer> struct Reply
{
    std::optional<Answer> answer;
    std::string error;     // the connection's last error text afterwards
    std::string exception; // when set, the operation throws this text
};

// The server and the configuration as a load sees them. Each operation plays
// its scripted replies in order and repeats the last one; every call is
// recorded as "<operation> <argument> <serial number>".
class FakeServer : public IGroupPolicyEnvironment
{
  public:
    PolicySettings local;
    std::string token = "token";
    std::string group = "Servers";
    bool refuseConnections = false;
    std::vector<Reply<std::string>> features{{std::string("00000000"), "", ""}};
    std::vector<Reply<ProfilesAnswer>> profiles;
    std::vector<Reply<PolicyBytesAnswer>> byId;
    std::vector<Reply<PolicyBytesAnswer>> byGroup;

    std::vector<std::string> Calls() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    int Connections() const { return m_connections; }

    std::unique_ptr<IGroupPolicyServer> Connect() override;
    PolicySettings GetLocalPolicySettings() const override { return local; }
    std::string GetToken() const override { return token; }
    std::string GetComputerGroup() const override { return group; }

    template <typename Answer>
    std::optional<Answer> Play(const std::vector<Reply<Answer>>& replies, const std::string& call,
                               std::string& error)
    {
        Reply<Answer> reply{std::nullopt, "no reply scripted", ""};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            std::size_t& next = m_next[&replies];
            if (!replies.empty())
                reply = replies[std::min(next, replies.size() - 1)];
            ++next;
            m_calls.push_back(call);
        }
        error = reply.error;
        if (!reply.exception.empty())
            throw std::runtime_error(reply.exception);
        return reply.answer;
    }

  private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_calls;
    std::map<const void*, std::size_t> m_next;
    std::atomic<int> m_connections{0};
};

class FakeConnection : public IGroupPolicyServer
{
  public:
    explicit FakeConnection(FakeServer& server) : m_server(server) {}

    std::optional<std::string> GetServerSupportedFeatures(const std::string& computerId) override
    {
        return m_server.Play(m_server.features, "features " + computerId, m_error);
    }
    std::optional<ProfilesAnswer> GetGroupPolicyProfilesAdaptedForComputer(const std::string& computerId,
                                                                           const std::string& serial) override
    {
        return m_server.Play(m_server.profiles, "profiles " + computerId + " " + serial, m_error);
    }
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByIdentifier(const std::string& computerId,
                                                                     const std::string& serial) override
    {
        return m_server.Play(m_server.byId, "id " + computerId + " " + serial, m_error);
    }
    std::optional<PolicyBytesAnswer> GetGroupPolicyBytesByGroupName(const std::string& group,
                                                                    const std::string& serial) override
    {
        return m_server.Play(m_server.byGroup, "group " + group + " " + serial, m_error);
    }
    std::string LastError() const override { return m_error; }

  private:
    FakeServer& m_server;
    std::string m_error;
};

std::unique_ptr<IGroupPolicyServer> FakeServer::Connect()
{
    if (refuseConnections)
        return nullptr;
    ++m_connections;
    return std::make_unique<FakeConnection>(*this);
}

PolicySettings LocalSettings()
{
    PolicySettings local;
    local.General().AllowRestart = true;
    local.Network().MonitorPing = true;
    local.Network().PingServer = "local.example";
    return local;
}

// A policy as the server would build it, secrets of the integrations included.
GroupPolicyData SamplePolicy()
{
    GroupPolicyData data;
    data.set_name("Linux servers");
    data.mutable_allowrestart()->set_value(false);
    data.mutable_monitorping()->set_value(true);
    data.set_pingserver("policy.example");
    data.mutable_sendnotificationonstartup()->set_value(true);
    data.set_prioritysendnotificationonstartup(3);
    data.set_sendnotificationonlowstoragespacesystem(true);
    data.mutable_lowstoragespacesystem()->set_units(7);
    data.mutable_lowstoragespacesystem()->set_nanos(250000000);
    data.set_lowstoragespacesystempercentage(true);
    data.add_services()->set_name("sshd");
    data.set_pagerdutyservicekey("pd-secret-4711");
    data.set_zendeskpasswordorapitoken("zd-secret-4712");
    data.set_emailaccountpassword("mail-secret-4713");
    return data;
}

std::string Serialized(const GroupPolicyData& data)
{
    std::string bytes;
    data.SerializeToString(&bytes);
    return bytes;
}

// Empty service entries: two bytes each on the wire.
std::string ManyServices(std::size_t count)
{
    GroupPolicyData data;
    for (std::size_t i = 0; i < count; ++i)
        data.add_services();
    return Serialized(data);
}

PolicyBytesAnswer BytesAnswer(const std::string& serial, const std::string& bytes, bool clean = false)
{
    return PolicyBytesAnswer{serial, bytes, clean};
}

ProfilesAnswer ProfilesFor(const std::string& serial, std::vector<ProfileItem> items)
{
    return ProfilesAnswer{serial, std::move(items), false};
}

ProfileItem Item(int key, const std::string& json)
{
    return ProfileItem{key, ::Test::GzipCompress(json)};
}

class GroupPolicyLoading : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        server.local = LocalSettings();
        GroupPolicyStore::Instance().Clear(server.local);
        GroupPolicyStore::Instance().SetSerialNumber("");
    }
    void TearDown() override
    {
        GroupPolicyStore::Instance().Clear(PolicySettings());
        GroupPolicyStore::Instance().SetSerialNumber("");
    }

    static GroupPolicyStore& Store() { return GroupPolicyStore::Instance(); }

    void ExpectLocalOnly()
    {
        EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, true);
        ASSERT_EQ(Store().GetNetworkProfiles().size(), 1u);
        EXPECT_TRUE(Store().GetStorageProfiles().empty());
    }

    void ExpectSamplePolicy()
    {
        EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, false);
        auto network = Store().GetNetworkProfiles();
        ASSERT_EQ(network.size(), 2u);
        EXPECT_EQ(network[0].PingServer, "local.example");
        EXPECT_EQ(network[1].PingServer, "policy.example");
        auto status = Store().GetStatusProfiles();
        ASSERT_EQ(status.size(), 2u);
        EXPECT_EQ(status[1].PrioritySendNotificationOnStartUp, NotificationPriority::Critical);
        auto storage = Store().GetStorageProfiles();
        ASSERT_EQ(storage.size(), 1u);
        EXPECT_EQ(storage[0].LowStorageSpaceSystem, 7.25); // the fraction is kept
        EXPECT_TRUE(storage[0].LowStorageSpaceSystemPercentage);
        ASSERT_EQ(Store().GetMonitoredServicesProfiles().size(), 1u);
        EXPECT_EQ(Store().GetMonitoredServicesProfiles()[0].Services[0].Name, "sshd");
    }

    FakeServer server;
};

TEST_F(GroupPolicyLoading, PolicyBytesCompressedOrNotGiveTheSettings)
{
    for (bool compressed : {true, false})
    {
        SetUp();
        const std::string bytes = Serialized(SamplePolicy());
        server.byId = {{BytesAnswer("S-1", compressed ? ::Test::GzipCompress(bytes) : bytes), "", ""}};
        ::Test::LogCapture log;
        EXPECT_TRUE(LoadProfiles(server, "pc-1"));
        ExpectSamplePolicy();
        EXPECT_EQ(Store().GetSerialNumber(), "S-1");
        EXPECT_EQ(log.Messages(info), std::vector<std::string>{"Settings loaded from policy successfully"});
        EXPECT_EQ(log.Messages(debug),
                  (std::vector<std::string>{"Loading group policy bytes...",
                                            "Group policy with serial number S-1 has been loaded"}));
    }
    // Without profile support: one features request, then the identifier only.
    EXPECT_EQ(server.Calls(),
              (std::vector<std::string>{"features pc-1", "id pc-1 ", "features pc-1", "id pc-1 "}));
}

TEST_F(GroupPolicyLoading, SerialNumberDecidesWhetherToApply)
{
    server.byId = {{BytesAnswer("S-1", Serialized(SamplePolicy())), "", ""}};
    ASSERT_TRUE(LoadPolicyBytes(server, "pc-1"));

    // Same serial: nothing changes, even when the local settings did.
    server.local.General().AllowRestart = std::nullopt;
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
        EXPECT_EQ(log.Messages(debug).back(), "Group policy with serial number S-1is already loaded");
    }
    EXPECT_EQ(server.Calls().back(), "id pc-1 S-1");
    ExpectSamplePolicy();

    // A changed serial applies the new policy from the local settings up.
    GroupPolicyData other;
    other.mutable_allowlogin()->set_value(true);
    server.byId = {{BytesAnswer("S-2", Serialized(other)), "", ""}};
    EXPECT_TRUE(LoadPolicyBytes(server, "pc-1"));
    EXPECT_EQ(Store().GetSerialNumber(), "S-2");
    EXPECT_EQ(Store().GetGeneralProfile().AllowLogin, true);
    EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, std::nullopt);
    EXPECT_EQ(Store().GetNetworkProfiles()[1].PingServer, "");

    // An answer without a serial counts as "null"; twice is already loaded.
    server.byId = {{PolicyBytesAnswer{std::nullopt, Serialized(other), false}, "", ""}};
    EXPECT_TRUE(LoadPolicyBytes(server, "pc-1"));
    EXPECT_EQ(Store().GetSerialNumber(), "null");
    EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));

    // An empty serial against another stored one: nothing loaded, nothing logged.
    server.byId = {{BytesAnswer("", Serialized(SamplePolicy())), "", ""}};
    ::Test::LogCapture log;
    EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
    EXPECT_EQ(log.Messages(debug), std::vector<std::string>{"Loading group policy bytes..."});
    EXPECT_EQ(Store().GetSerialNumber(), "null");
}

TEST_F(GroupPolicyLoading, ForcedCleanReturnsToLocalAndKeepsTheSerial)
{
    server.byId = {{BytesAnswer("S-1", Serialized(SamplePolicy())), "", ""}};
    ASSERT_TRUE(LoadPolicyBytes(server, "pc-1"));
    server.byId = {{BytesAnswer("S-9", "", true), "", ""}};
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
        EXPECT_EQ(log.Messages(debug).back(), "Policy cleaned successfully");
    }
    ExpectLocalOnly();
    EXPECT_EQ(Store().GetSerialNumber(), "S-1");
    // The cleaned policy's own serial number is still "already loaded".
    server.byId = {{BytesAnswer("S-1", Serialized(SamplePolicy())), "", ""}};
    EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
    ExpectLocalOnly();
}

TEST_F(GroupPolicyLoading, BadBytesFailKeepThePolicyAndAreTriedAgain)
{
    server.byId = {{BytesAnswer("S-1", Serialized(SamplePolicy())), "", ""}};
    ASSERT_TRUE(LoadPolicyBytes(server, "pc-1"));

    const std::string good = Serialized(SamplePolicy());
    const std::string zeros(64 * 1024 * 1024, '\0');
    const struct
    {
        const char* what;
        std::string bytes;
        std::string reason;
    } cases[] = {
        {"truncated", good.substr(0, good.size() - 3), "Failed to load settings from policy"},
        {"wrong wire type", std::string("\x30\x01", 2), "Failed to load settings from policy"},
        {"garbage", "this is not a policy", "Failed to load settings from policy"},
        {"corrupt gzip", ::Test::GzipCompress(good).substr(0, 30), "Decompress failed: truncated data"},
        {"gzip of garbage", ::Test::GzipCompress("garbage"), "Failed to load settings from policy"},
        {"gzip bomb", ::Test::GzipCompress(zeros),
         "Decompress failed: output exceeds " + std::to_string(MaxPolicyBytesSize) + " bytes"},
        {"oversized", std::string(MaxPolicyBytesSize + 1, 'x'),
         "Policy bytes exceed " + std::to_string(MaxPolicyBytesSize) + " bytes"},
        {"too many services", ManyServices(MaxPolicyServices + 1),
         "Policy names 10001 services, more than 10000"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        server.byId = {{BytesAnswer("S-2", c.bytes), "", ""}};
        ::Test::LogCapture log;
        EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
        EXPECT_EQ(log.Messages(error),
                  std::vector<std::string>{"Exception while parsing group policy bytes: " + c.reason});
        // The previous policy stays in force and the new one is not recorded.
        ExpectSamplePolicy();
        EXPECT_EQ(Store().GetSerialNumber(), "S-1");
    }

    // The next reload tries the same serial number again.
    GroupPolicyData fixed;
    fixed.mutable_allowlogin()->set_value(false);
    server.byId = {{BytesAnswer("S-2", ::Test::GzipCompress(Serialized(fixed))), "", ""}};
    EXPECT_TRUE(LoadPolicyBytes(server, "pc-1"));
    EXPECT_EQ(Store().GetSerialNumber(), "S-2");
    EXPECT_EQ(Store().GetGeneralProfile().AllowLogin, false);
}

TEST_F(GroupPolicyLoading, PolicyContentNeverReachesTheLog)
{
    ::Test::LogCapture log;
    const std::string bytes = Serialized(SamplePolicy());
    server.byId = {{BytesAnswer("S-1", bytes.substr(0, bytes.size() - 1)), "", ""}};
    LoadPolicyBytes(server, "pc-1");
    server.byId = {{BytesAnswer("S-2", ::Test::GzipCompress(bytes)), "", ""}};
    LoadPolicyBytes(server, "pc-1");
    ASSERT_FALSE(log.Lines().empty());
    for (const auto& line : log.Lines())
        for (const char* secret : {"secret", "Linux servers", "policy.example"})
            EXPECT_EQ(line.message.find(secret), std::string::npos) << line.message;
}

TEST_F(GroupPolicyLoading, BytesRequestsAndTheirFallbacks)
{
    // Identifier refused: the group name request follows in the same attempt.
    server.byId = {{std::nullopt, "", "Connection error: ERROR_CODE:28\nforged line"}};
    server.byGroup = {{BytesAnswer("S-1", Serialized(SamplePolicy())), "", ""}};
    {
        ::Test::LogCapture log;
        EXPECT_TRUE(LoadPolicyBytes(server, "pc-1"));
        EXPECT_EQ(log.Messages(error),
                  std::vector<std::string>{
                      "Failure while getting group policy by id: Connection error: ERROR_CODE:28 "
                      "forged line"});
        EXPECT_EQ(log.Messages(warning),
                  std::vector<std::string>{"Fallback to using group name to retreive the group policy..."});
    }
    EXPECT_EQ(server.Calls(), (std::vector<std::string>{"id pc-1 ", "group Servers "}));
    EXPECT_EQ(server.Connections(), 1);
}

TEST_F(GroupPolicyLoading, BytesAttemptsEndAfterThree)
{
    // No token: straight to the group name, three times without an answer.
    server.token = "";
    server.byGroup = {{std::nullopt, "", ""}};
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
        EXPECT_EQ(log.Messages(warning),
                  (std::vector<std::string>{"Fallback to using group name to retreive the group policy...",
                                            "No group policy bytes found",
                                            "Fallback to using group name to retreive the group policy...",
                                            "No group policy bytes found",
                                            "Fallback to using group name to retreive the group policy...",
                                            "No group policy bytes found"}));
    }
    EXPECT_EQ(server.Calls(), std::vector<std::string>(3, "group Servers "));

    // Connection errors: a debug line each, the last one also as an error.
    server.byGroup = {{std::nullopt, "Unknown error 404", ""}};
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
        EXPECT_EQ(log.Messages(error),
                  std::vector<std::string>{"Last error getting group policy bytes Unknown error 404"});
        auto debugLines = log.Messages(debug);
        EXPECT_EQ(std::count(debugLines.begin(), debugLines.end(),
                             "Error getting group policy bytes Unknown error 404"),
                  3);
    }

    // An empty payload is retried, then given up without a store change.
    server.byGroup = {{BytesAnswer("S-3", ""), "", ""}};
    EXPECT_FALSE(LoadPolicyBytes(server, "pc-1"));
    EXPECT_EQ(server.Calls().size(), 9u);
    EXPECT_EQ(Store().GetSerialNumber(), "");

    // No connection at all.
    server.refuseConnections = true;
    ::Test::LogCapture log;
    EXPECT_FALSE(LoadProfiles(server, "pc-1"));
    EXPECT_EQ(
        log.Messages(error),
        std::vector<std::string>{"Last error getting group policy bytes Failed to create a connection"});
    ExpectLocalOnly();
}

TEST_F(GroupPolicyLoading, ProfilesGiveTheirRecords)
{
    server.features = {{std::string("00000001"), "", ""}};
    server.profiles = {{ProfilesFor("P-1",
                                    {
                                        Item(6, R"([{"ProfileId": 1, "Settings": {"EnableSyslog": true,
                                                     "SyslogServer": "first"}}])"),
                                        Item(12, R"([{"ProfileId": 7, "Settings": {"PingServer": "p7"}}])"),
                                        ProfileItem{13, std::nullopt},
                                        ProfileItem{1, std::string("not gzip")},
                                        Item(6, R"([{"ProfileId": 2, "Settings": {"EnableSyslog": true,
                                                     "SyslogServer": "second"}}])"),
                                    }),
                        "", ""}};
    ::Test::LogCapture log;
    EXPECT_TRUE(LoadProfiles(server, "pc-1"));
    EXPECT_EQ(log.Messages(error),
              std::vector<std::string>{"Exception while decompressing profile 1: Decompress "
                                       "failed: corrupt or non-gzip data (incorrect header check)"});
    EXPECT_EQ(Store().GetSyslogProfile().SyslogServer, "second"); // the later item of one key wins
    EXPECT_EQ(Store().GetSyslogProfile().ProfileId, 2);
    auto network = Store().GetNetworkProfiles();
    ASSERT_EQ(network.size(), 2u);
    EXPECT_EQ(network[0].PingServer, "p7");
    EXPECT_EQ(network[1].PingServer, "local.example"); // the fallback keeps the local ping
    EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, true);
    EXPECT_EQ(Store().GetSerialNumber(), "P-1");
    EXPECT_EQ(server.Calls(), (std::vector<std::string>{"features pc-1", "profiles pc-1 "}));

    // Again with the same serial: already loaded, the store's serial is sent.
    EXPECT_FALSE(LoadProfiles(server, "pc-1"));
    EXPECT_EQ(server.Calls().back(), "profiles pc-1 P-1");
}

TEST_F(GroupPolicyLoading, ProfilesFallBackToBytes)
{
    server.features = {{std::string("00000001"), "", ""}};
    server.byId = {{BytesAnswer("S-1", Serialized(SamplePolicy())), "", ""}};
    const struct
    {
        const char* what;
        Reply<ProfilesAnswer> reply;
        std::string debugLine; // logged once per attempt
    } cases[] = {
        {"no answer", {std::nullopt, "", ""}, "No group policy profiles found"},
        {"connection error",
         {std::nullopt, "Unknown error 500", ""},
         "Error getting group policy profiles Unknown error 500"},
        {"thrown with error text",
         {std::nullopt, "timed out", "Connection error"},
         "Error getting group policy profiles timed out"},
        {"no profile list", {ProfilesAnswer{"P-1", std::nullopt, false}, "", ""}, ""},
        {"empty list", {ProfilesFor("P-1", {}), "", ""}, ""},
        {"nothing decompresses",
         {ProfilesFor("P-1", {ProfileItem{1, std::string("\x1f\x8b junk")}}), "", ""},
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetUp();
        FakeServer fresh;
        fresh.local = server.local;
        fresh.features = server.features;
        fresh.byId = server.byId;
        fresh.profiles = {c.reply};
        ::Test::LogCapture log;
        EXPECT_TRUE(LoadProfiles(fresh, "pc-1"));
        ExpectSamplePolicy();
        EXPECT_EQ(Store().GetSerialNumber(), "S-1"); // the profiles' serial was never recorded
        auto calls = fresh.Calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "profiles pc-1 "), 3);
        EXPECT_EQ(calls.back(), "id pc-1 ");
        if (!c.debugLine.empty())
        {
            auto debugLines = log.Messages(debug);
            EXPECT_EQ(std::count(debugLines.begin(), debugLines.end(), c.debugLine), 3);
        }
    }

    // Features that cannot be fetched mean no profiles.
    SetUp();
    FakeServer noFeatures;
    noFeatures.local = server.local;
    noFeatures.features = {{std::nullopt, "", "Connection error: ERROR_CODE:28"}};
    noFeatures.byId = server.byId;
    EXPECT_TRUE(LoadProfiles(noFeatures, "pc-1"));
    EXPECT_EQ(noFeatures.Calls(), (std::vector<std::string>{"features pc-1", "id pc-1 "}));
}

TEST_F(GroupPolicyLoading, ProfilesForcedClean)
{
    server.features = {{std::string("00000001"), "", ""}};
    server.profiles = {
        {ProfilesFor("P-1", {Item(1, R"([{"ProfileId": 1, "Settings": {"AllowRestart": false}}])")}), "",
         ""}};
    ASSERT_TRUE(LoadProfiles(server, "pc-1"));
    EXPECT_EQ(Store().GetGeneralProfile().AllowRestart, false);
    server.profiles = {{ProfilesAnswer{"P-2", std::nullopt, true}, "", ""}};
    EXPECT_FALSE(LoadProfiles(server, "pc-1"));
    ExpectLocalOnly();
    EXPECT_EQ(Store().GetSerialNumber(), "P-1");
}

// Two loads at once (start-up and a reload command) while monitors read: each
// copy a reader gets is one whole policy.
TEST_F(GroupPolicyLoading, ConcurrentLoadsWithReaders)
{
    GroupPolicyData a = SamplePolicy();
    GroupPolicyData b;
    b.mutable_allowrestart()->set_value(true);
    b.set_pingserver("b.example");
    // Every answer names another policy, so that every load applies one.
    const auto answerA = BytesAnswer("A", ::Test::GzipCompress(Serialized(a)));
    const auto answerB = BytesAnswer("B", ::Test::GzipCompress(Serialized(b)));
    for (int i = 0; i < 40; ++i)
        server.byId.push_back({i % 2 == 0 ? answerA : answerB, "", ""});
    // The global logger and protobuf's shared empty instances are built on
    // first use inside libraries the thread sanitizer cannot see into; build
    // them before the threads.
    vantrel_logger::get();
    PolicySettings warmUp;
    ParseGroupPolicyData(warmUp, Serialized(a));
    std::atomic<bool> stop{false};
    std::atomic<int> inconsistent{0};
    std::thread reader(
        [&]
        {
            while (!stop.load())
            {
                auto network = Store().GetNetworkProfiles();
                const bool ok = network.size() == 1 ||
                                (network.size() == 2 && (network[1].PingServer == "policy.example" ||
                                                         network[1].PingServer == "b.example"));
                if (!ok)
                    ++inconsistent;
                std::this_thread::yield();
            }
        });
    std::vector<std::thread> loaders;
    for (int i = 0; i < 2; ++i)
        loaders.emplace_back(
            [&]
            {
                for (int round = 0; round < 20; ++round)
                    LoadPolicyBytes(server, "pc-1");
            });
    for (auto& loader : loaders)
        loader.join();
    stop = true;
    reader.join();
    EXPECT_EQ(inconsistent.load(), 0);
    const auto serial = Store().GetSerialNumber();
    EXPECT_TRUE(serial == "A" || serial == "B") << serial;
    EXPECT_EQ(Store().GetNetworkProfiles().size(), 2u);
}
} // namespace
