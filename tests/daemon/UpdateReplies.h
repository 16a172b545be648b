#pragma once

// The server's side of the update tests: a registration answer that carries a
// command, and the CheckForUpdate answer that offers a package.

#include "tests/server/LoopbackServer.h"
#include "tests/support/Sandbox.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace Test
{
// The answer to RegisterLinuxComputer or RegisterOnline, with the command (by
// its wire name) when one is given.
inline Reply RegistrationCommands(const std::string& operation, const std::string& command = {})
{
    std::string content = "<ns1:" + operation + "Result>";
    if (!command.empty())
        content += "<ns1:Request><ns1:Command>" + command + "</ns1:Command></ns1:Request>";
    content += "</ns1:" + operation + "Result>";
    return Reply::Soap(Reply::Element(operation, content));
}

// The CheckForUpdate response element offering the package at url.
inline std::string UpdateOffer(const std::string& url, const std::string& md5)
{
    return Reply::Element("CheckForUpdate", "<ns1:CheckForUpdateResult><ns1:ComputerType>2</ns1:ComputerType>"
                                            "<ns1:UpdateUrl>" +
                                                url + "</ns1:UpdateUrl><ns1:UpdateMD5>" + md5 +
                                                "</ns1:UpdateMD5></ns1:CheckForUpdateResult>");
}

// The agent `program` with its version text replaced, so that the agent an
// update starts says which package it came from. The text is kept at its
// length.
inline std::string AgentWithVersion(const std::filesystem::path& program, const std::string& version)
{
    std::string binary = ReadAll(program);
    const std::string current("\0"
                              "10.15\0",
                              7);
    const std::string replacement = std::string(1, '\0') + version + std::string(1, '\0');
    std::size_t replaced = 0;
    for (std::size_t at = binary.find(current); at != std::string::npos; at = binary.find(current, at + 1))
    {
        binary.replace(at, current.size(), replacement);
        ++replaced;
    }
    EXPECT_GT(replaced, 0u);
    return binary;
}
} // namespace Test
