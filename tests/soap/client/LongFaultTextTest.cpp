// A server's fault text can be a whole page or a stack dump; the error routine
// keeps its start on one line, so a server answering so for hours can neither
// fill the log nor write records of its own.

#include "tests/soap/client/ClientFixture.h"
#include "util/LogText.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace
{
using ::Test::ConnectionErrors;
using ::Test::LocalSettings;

struct FaultTextCase
{
    const char* name;
    std::string faultText;
    bool keptWhole;
};

std::string Repeated(const std::string& piece, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += piece;
    return text;
}
} // namespace

TEST_F(LiveClientTest, LongFaultTextKeepsItsStartOnly)
{
    const std::string start = "Registration failed: database unavailable.";
    const FaultTextCase cases[] = {
        {"short", start, true},
        {"a few lines", start + "\nsecond line\nthird line", true},
        {"a forged record and escape codes", start + "\n2026-Dec-13 10:00:00.000 [error]: fake\x1b[2J", true},
        {"1 MB on one line", start + Repeated(" at Handler.Invoke()", 50000), false},
        {"thousands of lines", start + Repeated("\n at Handler.Invoke()", 5000), false},
        {"UTF-8 across the cut", start + Repeated("\xc3\xa9", 3000), false},
    };
    for (const FaultTextCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        ::Test::LoopbackServer server(::Test::LoopbackServer::Https);
        server.Answer("RegisterOnline", ::Test::Reply::Fault("soap:Server", c.faultText));
        ::Test::LogCapture log;
        Connection connection(LocalSettings(server.Address()));
        EXPECT_TRUE(connection.registerOnline("id").empty());
        const std::string error = connection.getLastError();
        EXPECT_NE(error.find(start), std::string::npos) << error;
        EXPECT_EQ(error.find(Util::LogSafeText(c.faultText, c.faultText.size())) != std::string::npos,
                  c.keptWhole)
            << error.substr(0, 300);
        EXPECT_LE(error.size(), 4200u);
        EXPECT_EQ(error.find_first_of("\r\n\x1b"), std::string::npos) << error.substr(0, 300);
        if (!c.keptWhole)
        {
            const std::size_t ending = error.rfind(" [");
            ASSERT_NE(ending, std::string::npos) << error.substr(0, 300);
            const std::string note = " more bytes left out]";
            EXPECT_EQ(error.find(note, ending), error.size() - note.size()) << error.substr(ending);
            // No character is cut in half.
            EXPECT_NE(static_cast<unsigned char>(error[ending - 1]), 0xc3) << "a lead byte without its tail";
        }
        const auto errors = ConnectionErrors(log);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "Connection error: ERROR_CODE: 2 ERROR_MESSAGE: " + error);
    }
}
