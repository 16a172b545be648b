#pragma once

// Shared set-up of the connection tests: a trusted loopback server and the
// settings of a connection to it.

#include "config/Configuration.h"
#include "soap/client/Connection.h"
#include "tests/server/LoopbackServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Test
{
inline std::string Base64Url(const std::string& text)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (unsigned char c : text)
    {
        value = (value << 8) | c;
        bits += 8;
        while (bits >= 6)
        {
            bits -= 6;
            out += alphabet[(value >> bits) & 63];
        }
    }
    if (bits > 0)
        out += alphabet[(value << (6 - bits)) & 63];
    return out;
}

// A token whose payload is the given JSON text.
inline std::string Token(const std::string& payload)
{
    return Base64Url(R"({"alg":"HS256"})") + "." + Base64Url(payload) + ".c2lnbmF0dXJl";
}

inline ConnectionSettings LocalSettings(const std::string& address, const std::string& token = "tok.en.sig")
{
    ConnectionSettings settings;
    settings.username = "agent-user";
    settings.password = "agent-secret";
    settings.useCustomServer = true;
    settings.customServerAddress = address;
    settings.token = token;
    return settings;
}

inline std::vector<std::string> ConnectionErrors(const LogCapture& log)
{
    std::vector<std::string> errors;
    for (const std::string& line : log.Messages(boost::log::trivial::warning))
        if (line.rfind("Connection error: ", 0) == 0)
            errors.push_back(line);
    return errors;
}

// Writes /etc/ovik/config.xml (sandbox only) with these Account attributes and
// further elements, and loads it into the process's configuration.
inline bool WriteAndLoadConfig(const std::string& accountAttributes, const std::string& more = {})
{
    if (!InSandbox())
        return false;
    WriteAll(Configuration::DefaultPath, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<config>\n<Account " +
                                             accountAttributes + "/>\n" + more + "</config>\n");
    return Configuration::Instance().Load();
}
} // namespace Test

// Tests that talk to a loopback HTTPS server trusted through the sandbox's CA bundle.
class LiveClientTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::signal(SIGPIPE, SIG_IGN);
        Connection::resetLoggedEndpoint();
        OVIK_REQUIRE_SANDBOX();
        ASSERT_TRUE(::Test::TrustTestCaInSandbox());
    }
};
