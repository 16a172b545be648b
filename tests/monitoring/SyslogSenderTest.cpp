// The syslog sender against a UDP receiver on loopback: notification copies
// byte for byte, and the framing of status reports.

#include "monitoring/SyslogSender.h"

#include "tests/support/UdpReceiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>

using ::testing::ElementsAre;

namespace
{
const std::string CrLf = "\r\n";

// A report of the given total length: a heading and lines of ten characters
// ("line-0001" and a line feed), the last one cut to fit.
std::string Report(std::size_t length)
{
    std::string text = "Status of host\n";
    for (int i = 1; text.size() < length; ++i)
    {
        const std::string number = std::to_string(i);
        text += "line-" + std::string(4 - number.size(), '0') + number + "\n";
    }
    text.resize(length);
    return text;
}

TEST(SyslogSender, NotificationGoesOutAsItsExactBytes)
{
    ::Test::UdpReceiver receiver;
    ASSERT_NE(receiver.Port(), 0);
    const std::string text = "The port 22 on computer 'web01' in group 'Servers' is closed\n";
    send_syslog("127.0.0.1", receiver.Port(), syslog_message{true, text});
    EXPECT_THAT(receiver.Receive(60000), ElementsAre(text));

    // Format characters are text, not directives.
    send_syslog("localhost", receiver.Port(), syslog_message{true, "100%s %n %d\n"});
    EXPECT_THAT(receiver.Receive(60000), ElementsAre("100%s %n %d\n"));
}

TEST(SyslogSender, FailuresAreResultsNotCrashes)
{
    EXPECT_EQ(send_syslog_message("name.that.does.not.resolve.invalid", 514, "x"), -1);
    EXPECT_EQ(send_syslog_message("", 514, "x"), -1);
    // Larger than any datagram: the send fails and says so.
    ::Test::UdpReceiver receiver;
    EXPECT_EQ(send_syslog_message("127.0.0.1", receiver.Port(), std::string(1 << 20, 'x')), -1);
    send_syslog("name.that.does.not.resolve.invalid", 514, syslog_message{true, "x"});
    send_syslog("name.that.does.not.resolve.invalid", 514, syslog_message{false, Report(2000)});
}

TEST(SyslogSender, ShortReportIsOneDatagram)
{
    ::Test::UdpReceiver receiver;
    const std::string text = "Heading\n" + std::string(120, 'a') + "\n" + std::string(120, 'b') + "\n\n\r\n" +
                             std::string(120, 'c') + "\r" + std::string(126, 'd');
    ASSERT_EQ(text.size(), 500u);
    send_syslog("127.0.0.1", receiver.Port(), syslog_message{false, text});
    EXPECT_THAT(receiver.Receive(60000),
                ElementsAre("Heading " + CrLf + CrLf + std::string(120, 'a') + CrLf + std::string(120, 'b') +
                            CrLf + std::string(120, 'c') + CrLf + std::string(126, 'd') + CrLf));
}

TEST(SyslogSender, EmptyReportIsABlankAndTwoLineEnds)
{
    EXPECT_THAT(frame_syslog_report(""), ElementsAre(" " + CrLf + CrLf));
    EXPECT_THAT(frame_syslog_report("\r\n\n"), ElementsAre(" " + CrLf + CrLf));
}

TEST(SyslogSender, PartCountFollowsTheLength)
{
    // 768 characters: n is 1, so no part is numbered, however many the lines make.
    for (const std::string& part : frame_syslog_report(Report(768)))
        EXPECT_EQ(part.rfind("Status of host " + CrLf + CrLf, 0), 0u) << part;
    // 769: n is 2.
    const auto parts = frame_syslog_report(Report(769));
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].rfind("Status of host - 2/2" + CrLf + CrLf, 0), 0u);
    EXPECT_EQ(parts[1].rfind("Status of host - 1/2" + CrLf + CrLf, 0), 0u);
}

TEST(SyslogSender, LongReportGoesOutInPartsLastFirst)
{
    ::Test::UdpReceiver receiver;
    const std::string text = Report(2000);
    send_syslog("127.0.0.1", receiver.Port(), syslog_message{false, text});
    const auto datagrams = receiver.Receive(60000);
    ASSERT_EQ(datagrams.size(), 3u);
    EXPECT_EQ(datagrams[0].rfind("Status of host - 3/3" + CrLf + CrLf, 0), 0u);
    EXPECT_EQ(datagrams[1].rfind("Status of host - 2/3" + CrLf + CrLf, 0), 0u);
    EXPECT_EQ(datagrams[2].rfind("Status of host - 1/3" + CrLf + CrLf, 0), 0u);

    // Every line arrives once, in order when the parts are read 1 to 3, each
    // closed part just past 768 characters of body.
    std::string body;
    for (auto part = datagrams.rbegin(); part != datagrams.rend(); ++part)
    {
        const std::string partBody = part->substr(part->find(CrLf + CrLf) + 4);
        if (part != datagrams.rend() - 1)
        {
            EXPECT_GT(partBody.size(), 768u);
            EXPECT_LE(partBody.size(), 768u + 2 * 11);
        }
        body += partBody;
    }
    std::string expected;
    for (std::size_t start = text.find('\n') + 1; start < text.size();)
    {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        expected += text.substr(start, end - start) + CrLf;
        start = end + 1;
    }
    EXPECT_EQ(body, expected);
}

TEST(SyslogSender, ManyShortLinesMayOutnumberTheCount)
{
    // Each one-character line grows by its CR LF: more parts than the length foretold.
    std::string text = "H\n";
    while (text.size() < 1536)
        text += "x\n";
    const auto parts = frame_syslog_report(text);
    ASSERT_GT(parts.size(), 2u);
    EXPECT_EQ(parts.front().rfind("H - " + std::to_string(parts.size()) + "/2" + CrLf, 0), 0u);
}

TEST(SyslogSender, LongHeadingAndLinesAreNotCut)
{
    const std::string heading(3000, 'h');
    const std::string line(2000, 'l');
    const auto parts = frame_syslog_report(heading + "\n" + line + "\n" + line);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1], heading + " - 1/10" + CrLf + CrLf + line + CrLf + line + CrLf);
    EXPECT_EQ(parts[0], heading + " - 2/10" + CrLf + CrLf);
}

TEST(SyslogSender, PartHeaderForms)
{
    EXPECT_EQ(format_syslog_part_header(1, 1, "H", "b\r\n"), "H \r\n\r\nb\r\n");
    EXPECT_EQ(format_syslog_part_header(4, 3, "H", ""), "H - 4/3\r\n\r\n");
}
} // namespace
