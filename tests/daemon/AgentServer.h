#pragma once

// What the loopback management server answers a real agent in end-to-end
// tests: its settings with short publish intervals, and registration answers
// that carry commands.

#include "tests/server/LoopbackServer.h"

#include <optional>
#include <string>
#include <vector>

namespace Test
{
// One server command: its enumeration name and its argument, if any.
struct AgentCommand
{
    std::string name;
    std::optional<std::string> arguments;
};

// A registration answer ("RegisterOnline", "RegisterLinuxComputer") with
// these commands; arguments are escaped as XML text.
inline Reply AgentCommandsAnswer(const std::string& operation, const std::vector<AgentCommand>& commands)
{
    std::string content = "<ns1:" + operation + "Result>";
    for (const auto& command : commands)
    {
        content += "<ns1:Request><ns1:Command>" + command.name + "</ns1:Command>";
        if (command.arguments)
        {
            content += "<ns1:Arguments>";
            for (const char c : *command.arguments)
                content += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
            content += "</ns1:Arguments>";
        }
        content += "</ns1:Request>";
    }
    content += "</ns1:" + operation + "Result>";
    return Reply::Soap(Reply::Element(operation, content));
}

// The text between <ns1:tag> and </ns1:tag> of a request's body; empty when
// there is none.
inline std::string ElementText(const std::string& body, const std::string& tag)
{
    const std::string open = "<ns1:" + tag + ">";
    const auto start = body.find(open);
    if (start == std::string::npos)
        return {};
    const auto end = body.find("</ns1:" + tag + ">", start);
    return end == std::string::npos ? std::string()
                                    : body.substr(start + open.size(), end - start - open.size());
}

// The arguments of most commands: each item as its length, a dot and itself.
inline std::string ItemList(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

// The server's settings with publish intervals of 1 s to 2 s, so that
// commands arrive within seconds.
inline void AnswerServerInfo(LoopbackServer& server)
{
    server.Answer("GetServerInfoForAccount",
                  Reply::Soap(Reply::Element(
                      "GetServerInfoForAccount",
                      "<ns1:GetServerInfoForAccountResult><ns1:BuildNumber>1</ns1:BuildNumber>"
                      "<ns1:IsCustomServer>false</ns1:IsCustomServer><ns1:MinRefreshInterval>1"
                      "</ns1:MinRefreshInterval><ns1:MaxRefreshInterval>2</ns1:MaxRefreshInterval>"
                      "<ns1:MaxStepBackInterval>0</ns1:MaxStepBackInterval>"
                      "</ns1:GetServerInfoForAccountResult>")));
}
} // namespace Test
