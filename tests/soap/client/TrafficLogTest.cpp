// The traffic logs: what reaches the files, what never does, and how the files
// are made.

#include "soap/client/TrafficLog.h"

#include "tests/soap/client/ClientFixture.h"
#include "tests/support/Sandbox.h"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace
{
TEST(TrafficLogRedaction, SecretsAreMasked)
{
    const struct
    {
        const char* name;
        std::string message;
        std::string expected;
    } cases[] = {
        {"bearer header", "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer a.b.c\r\n\r\n",
         "POST / HTTP/1.1\r\nHost: x\r\nAuthorization: ***\r\n\r\n"},
        {"proxy header in any case", "CONNECT h:1 HTTP/1.0\r\nproxy-authorization: Basic dTpw\r\n\r\n",
         "CONNECT h:1 HTTP/1.0\r\nproxy-authorization: ***\r\n\r\n"},
        {"password element", "<ns1:username>u</ns1:username><ns1:password>p&amp;w</ns1:password>",
         "<ns1:username>u</ns1:username><ns1:password>***</ns1:password>"},
        {"Jwt under another prefix", "<x:Url>u</x:Url><x:Jwt>h.p.s</x:Jwt>",
         "<x:Url>u</x:Url><x:Jwt>***</x:Jwt>"},
        {"empty and nil elements", "<ns1:password/><ns1:Jwt xsi:nil=\"true\"/>",
         "<ns1:password/><ns1:Jwt xsi:nil=\"true\"/>"},
        {"change-password command",
         "<ns1:Request><ns1:Command>CHANGE_PASSWORD</ns1:Command><ns1:Arguments>newpw</ns1:Arguments></"
         "ns1:Request>",
         "<ns1:Request><ns1:Command>CHANGE_PASSWORD</ns1:Command><ns1:Arguments>***</ns1:Arguments></"
         "ns1:Request>"},
        {"change-token command, arguments first",
         "<ns1:Request><ns1:Arguments>t.o.k</ns1:Arguments><ns1:Command>CHANGE_TOKEN</ns1:Command></"
         "ns1:Request>",
         "<ns1:Request><ns1:Arguments>***</ns1:Arguments><ns1:Command>CHANGE_TOKEN</ns1:Command></"
         "ns1:Request>"},
        {"change-password by number",
         "<ns1:Request><ns1:Command>" +
             std::to_string(static_cast<int>(ns1__Command__CHANGE_USCOREPASSWORD)) +
             "</ns1:Command><ns1:Arguments>newpw</ns1:Arguments></ns1:Request>",
         "<ns1:Request><ns1:Command>" +
             std::to_string(static_cast<int>(ns1__Command__CHANGE_USCOREPASSWORD)) +
             "</ns1:Command><ns1:Arguments>***</ns1:Arguments></ns1:Request>"},
        {"other commands keep their arguments",
         "<ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command><ns1:Arguments>keep</ns1:Arguments></"
         "ns1:Request>"
         "<ns1:Request><ns1:Command>CHANGE_TOKEN</ns1:Command><ns1:Arguments>secret</ns1:Arguments></"
         "ns1:Request>",
         "<ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command><ns1:Arguments>keep</ns1:Arguments></"
         "ns1:Request>"
         "<ns1:Request><ns1:Command>CHANGE_TOKEN</ns1:Command><ns1:Arguments>***</ns1:Arguments></"
         "ns1:Request>"},
        {"cut-off message", "<ns1:password>half", "<ns1:password>***"},
        {"cut-off tag", "<ns1:password", "<ns1:password"},
        {"nothing secret", "<a:passwordHint>x</a:passwordHint>", "<a:passwordHint>x</a:passwordHint>"},
        {"Jwt in CDATA", "<ns1:Jwt><![CDATA[h.p.s]]></ns1:Jwt><ns1:Ttl>5</ns1:Ttl>",
         "<ns1:Jwt>***</ns1:Jwt><ns1:Ttl>5</ns1:Ttl>"},
        {"Jwt after a comment", "<ns1:Jwt><!-- x --> h.p.s</ns1:Jwt>", "<ns1:Jwt>***</ns1:Jwt>"},
        {"CDATA holding an end tag", "<ns1:password><![CDATA[a</ns1:password>leak]]>b</ns1:password>",
         "<ns1:password>***</ns1:password>"},
        {"child elements", "<ns1:password><x>a</x><x/>b</ns1:password>z",
         "<ns1:password>***</ns1:password>z"},
        {"change-token arguments in CDATA",
         "<ns1:Request><ns1:Command>CHANGE_TOKEN</ns1:Command><ns1:Arguments><![CDATA[t.o.k]]></"
         "ns1:Arguments></ns1:Request>",
         "<ns1:Request><ns1:Command>CHANGE_TOKEN</ns1:Command><ns1:Arguments>***</ns1:Arguments></"
         "ns1:Request>"},
        {"comments and CDATA elsewhere stay", "<a><!-- <b> --><![CDATA[<c>]]></a>",
         "<a><!-- <b> --><![CDATA[<c>]]></a>"},
        {"arguments too long to wait for their command",
         "<ns1:Request><ns1:Arguments>" + std::string(100000, 'a') +
             "</ns1:Arguments><ns1:Command>GET_PROCESSES</ns1:Command></ns1:Request>",
         "<ns1:Request><ns1:Arguments>***</ns1:Arguments><ns1:Command>GET_PROCESSES</ns1:Command></"
         "ns1:Request>"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TrafficLog::Redact(c.message), c.expected);
        // The network hands a message over in pieces of any size.
        for (const std::size_t piece : {1, 7, 4096})
        {
            SCOPED_TRACE(piece);
            TrafficLog::Redactor redactor;
            std::string out;
            for (std::size_t at = 0; at < c.message.size(); at += piece)
                redactor.Feed(std::string_view(c.message).substr(at, piece), out);
            redactor.Finish(out);
            EXPECT_EQ(out, c.expected);
        }
    }
}

// A message of any size costs a bounded buffer and a bounded part of the file.
TEST(TrafficLogWriter, HugeMessageKeepsItsStartAndANote)
{
    // A folder of its own: runs of the suite side by side share /tmp.
    const ::Test::TempDir dir;
    const std::string path = (dir / "traffic-writer.log").string();
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    {
        TrafficLog::Writer writer(fd);
        const std::string piece = "<ns1:Jwt>" + std::string(16384 - 19, 'j') + "</ns1:Jwt>";
        for (int i = 0; i < 200; ++i) // 3.2 MB
            writer.Add(piece.data(), piece.size());
        writer.End();
    }
    close(fd);
    const std::string text = ::Test::ReadAll(path);
    EXPECT_LE(text.size(), TrafficLog::MaxMessageBytes);
    EXPECT_EQ(text.find("jjj"), std::string::npos);
    EXPECT_THAT(text, HasSubstr("[" + std::to_string(200 * 16384 - TrafficLog::MaxMessageBytes) +
                                " more bytes of this message left out]"));
}

TEST(TrafficLogWriter, WriteThatWouldPassTheLimitEmptiesTheFileFirst)
{
    const ::Test::TempDir dir;
    const std::string path = (dir / "traffic-limit.log").string();
    ::Test::WriteAll(path, std::string(static_cast<std::size_t>(TrafficLog::MaxSize) - 10, 'o'));
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    TrafficLog::WriteBounded(fd, "first");
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<std::uintmax_t>(TrafficLog::MaxSize) - 5);
    TrafficLog::WriteBounded(fd, "second message");
    close(fd);
    EXPECT_EQ(::Test::ReadAll(path), "second message");
}

class TrafficLogTest : public LiveClientTest
{
  protected:
    static std::string Folder() { return TrafficLog::Folder; }
    static std::string Inbound() { return Folder() + "/" + TrafficLog::InboundFile; }
    static std::string Outbound() { return Folder() + "/" + TrafficLog::OutboundFile; }

    void SetUp() override
    {
        LiveClientTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        std::filesystem::remove(Inbound());
        std::filesystem::remove(Outbound());
        ASSERT_TRUE(::Test::WriteAndLoadConfig(R"(Username="agent-user" Password="agent-secret")",
                                               "<logTraffic>true</logTraffic>\n"));
    }
};

TEST_F(TrafficLogTest, BodiesWithoutSecretsInPrivateFiles)
{
    const mode_t old = umask(0);
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    server.Answer(
        "RegisterOnline",
        ::Test::Reply::Soap(::Test::Reply::Element(
            "RegisterOnline",
            "<ns1:RegisterOnlineResult><ns1:Request><ns1:Command>CHANGE_PASSWORD</ns1:Command>"
            "<ns1:Arguments>next-password</ns1:Arguments></ns1:Request></ns1:RegisterOnlineResult>")));
    server.Answer("GetAgentCommunicationData",
                  ::Test::Reply::Soap(::Test::Reply::Element(
                      "GetAgentCommunicationData", "<ns1:GetAgentCommunicationDataResult><ns1:Url>u</ns1:Url>"
                                                   "<ns1:Jwt>assigned.jwt.value</ns1:Jwt>"
                                                   "</ns1:GetAgentCommunicationDataResult>")));
    ::Test::ConnectProxy proxy;
    ConnectionSettings settings = ::Test::LocalSettings(server.Address(), "bearer.token.value");
    settings.proxyEnabled = true;
    settings.proxyHost = "127.0.0.1";
    settings.proxyPort = proxy.Port();
    settings.proxyUser = "proxy-user";
    settings.proxyPassword = "proxy-secret";
    {
        Connection connection(settings);
        EXPECT_EQ(connection.registerOnline("the-computer").size(), 1u) << connection.getLastError();
        EXPECT_NE(connection.getAgentCommunicationData("the-computer"), nullptr);
    }
    umask(old);

    for (const std::string& path : {Inbound(), Outbound()})
    {
        SCOPED_TRACE(path);
        struct stat status;
        ASSERT_EQ(stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        const std::string text = ::Test::ReadAll(path);
        for (const char* secret : {"agent-secret", "bearer.token.value", "proxy-secret",
                                   "cHJveHktdXNlcjpwcm94eS1zZWNyZXQ", "next-password", "assigned.jwt.value"})
            EXPECT_THAT(text, Not(HasSubstr(secret)));
    }
    const std::string outbound = ::Test::ReadAll(Outbound());
    EXPECT_THAT(outbound, HasSubstr("CONNECT 127.0.0.1:"));
    EXPECT_THAT(outbound, HasSubstr("Proxy-Authorization: ***"));
    EXPECT_THAT(outbound, HasSubstr("Authorization: ***"));
    EXPECT_THAT(outbound, HasSubstr("<ns1:computerIdentifier>the-computer</ns1:computerIdentifier>"));
    EXPECT_THAT(outbound, HasSubstr("<ns1:password>***</ns1:password>"));
    const std::string inbound = ::Test::ReadAll(Inbound());
    EXPECT_THAT(inbound, HasSubstr("HTTP/1.1 200"));
    EXPECT_THAT(inbound,
                HasSubstr("<ns1:Command>CHANGE_PASSWORD</ns1:Command><ns1:Arguments>***</ns1:Arguments>"));
    EXPECT_THAT(inbound, HasSubstr("<ns1:Jwt>***</ns1:Jwt>"));
}

TEST_F(TrafficLogTest, LogsStayBelowTheirLimitOnEveryWrite)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    const std::size_t limit = static_cast<std::size_t>(TrafficLog::MaxSize);
    ::Test::WriteAll(Inbound(), std::string(limit + 1, 'i'));
    ::Test::WriteAll(Outbound(), std::string(limit - 100, 'o'));
    {
        Connection connection(::Test::LocalSettings(server.Address()));
        EXPECT_TRUE(connection.setCPUHistory("id", {1}));
        EXPECT_TRUE(connection.setCPUHistory("id", {2}));
    }
    const std::string inbound = ::Test::ReadAll(Inbound());
    EXPECT_LT(inbound.size(), 100000u);
    EXPECT_EQ(inbound.rfind("HTTP/1.1 200", 0), 0u);
    // Below the limit when opened, past it with the first message.
    const std::string outbound = ::Test::ReadAll(Outbound());
    EXPECT_LT(outbound.size(), 100000u);
    EXPECT_EQ(outbound.rfind("POST ", 0), 0u);
    EXPECT_THAT(outbound, HasSubstr("<ns1:int>2</ns1:int>"));
}

TEST_F(TrafficLogTest, SymbolicLinksAreNotFollowed)
{
    ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
    const std::string victim = Folder() + "/victim";
    ::Test::WriteAll(victim, "untouched");
    std::filesystem::create_symlink(victim, Outbound());
    {
        Connection connection(::Test::LocalSettings(server.Address()));
        EXPECT_TRUE(connection.setCPUHistory("id", {1}));
    }
    EXPECT_EQ(::Test::ReadAll(victim), "untouched");
    EXPECT_THAT(::Test::ReadAll(Inbound()), HasSubstr("HTTP/1.1 200"));
}

TEST_F(TrafficLogTest, ExistingLogGetsPrivateMode)
{
    ::Test::WriteAll(Inbound(), "old\n");
    chmod(Inbound().c_str(), 0644);
    {
        Connection connection(::Test::LocalSettings("127.0.0.1:1"));
    }
    struct stat status;
    ASSERT_EQ(stat(Inbound().c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}
} // namespace
