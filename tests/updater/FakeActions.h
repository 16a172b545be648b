#pragma once

#include "updater/Updater.h"

#include <functional>
#include <string>
#include <syslog.h>
#include <utility>
#include <vector>

namespace Test
{
// Records what the updater asks of the machine, on a fake clock. Commands
// succeed unless `commandStatus` says otherwise; the daemon ends after
// `daemonEndsAfterSleeps` seconds, or at SIGKILL when `killWorks`.
struct FakeActions
{
    std::vector<std::vector<std::string>> commands;
    std::vector<std::pair<int, std::string>> logs;
    // Everything in the order it happened: "run ...", "sleep", "kill", "log ...".
    std::vector<std::string> events;
    std::function<int(const std::vector<std::string>&)> commandStatus = [](const std::vector<std::string>&)
    { return 0; };
    int daemonEndsAfterSleeps = 0;
    bool killWorks = true;
    int sleptSeconds = 0;
    bool killed = false;

    Updater::Actions Make()
    {
        Updater::Actions actions;
        actions.runCommand = [this](const std::vector<std::string>& argv)
        {
            commands.push_back(argv);
            events.push_back("run " + Join(argv));
            return commandStatus(argv);
        };
        actions.log = [this](int priority, const std::string& message)
        {
            logs.emplace_back(priority, message);
            events.push_back("log " + message);
        };
        actions.sleep = [this](unsigned seconds)
        {
            sleptSeconds += static_cast<int>(seconds);
            events.push_back("sleep");
        };
        actions.daemonEnded = [this]
        { return sleptSeconds >= daemonEndsAfterSleeps || (killed && killWorks); };
        actions.killDaemon = [this]
        {
            killed = true;
            events.push_back("kill");
        };
        return actions;
    }

    std::vector<std::string> CommandLines() const
    {
        std::vector<std::string> lines;
        for (const auto& argv : commands)
            lines.push_back(Join(argv));
        return lines;
    }

    std::vector<std::string> Messages(int priority) const
    {
        std::vector<std::string> out;
        for (const auto& [level, message] : logs)
        {
            if (level == priority)
                out.push_back(message);
        }
        return out;
    }

    bool Logged(const std::string& message) const
    {
        for (const auto& entry : logs)
        {
            if (entry.second == message)
                return true;
        }
        return false;
    }

    static std::string Join(const std::vector<std::string>& argv)
    {
        std::string text;
        for (const auto& arg : argv)
            text += (text.empty() ? "" : " ") + arg;
        return text;
    }
};
} // namespace Test
