// libFuzzer target: the argument decoders of the server's commands. The first
// byte picks the decoder (the table below), the rest is the argument text: the
// length-prefixed lists, the core command parameters and workflow variables,
// trackable commands, the inline commands' numbers, the service stop argument,
// the report module list, the backup agent's install task, the terminal's text
// helpers and the Wake-on-LAN address list. A decoder may refuse a text with
// the exception its header names; any other exception, a crash or a hang is a
// finding.

#include "backup/InstallKelvoBackupAgentTask.h"
#include "core/CommandParameters.h"
#include "core/TrackableCommandHandler.h"
#include "core/WorkflowGetVariable.h"
#include "daemon/InlineCommands.h"
#include "daemon/WakeOnLan.h"
#include "daemon/commands/NotificationCommands.h"
#include "daemon/commands/ReportingCommands.h"
#include "scripts/TerminalText.h"
#include "services/ServiceMonitor.h"
#include "tests/fuzz/FuzzSupport.h"
#include "util/StringUtils.h"

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace
{
using Text = const std::string&;

template <typename T> void Keep(const std::optional<T>& value)
{
    Fuzz::Keep(value.has_value());
}

void LengthPrefixed(Text text)
{
    const auto all = Util::ParseLengthPrefixedList(text);
    std::size_t bytes = 0;
    for (const auto& item : all)
        bytes += item.size();
    if (bytes > text.size())
        std::abort();
    // A limit keeps a prefix of the same items, the last holding the rest.
    const auto two = Util::ParseLengthPrefixedList(text, 2);
    if (two.size() > 2 || (!two.empty() && !all.empty() && two[0] != all[0]))
        std::abort();
}

void JsonMembers(Text text)
{
    try
    {
        Fuzz::Keep(CommandParameters::ReadJsonString(text, "Message").size());
    }
    catch (const std::logic_error&) // std::runtime_error is no logic_error: both named
    {
    }
    catch (const std::runtime_error&)
    {
    }
    try
    {
        Fuzz::Keep(CommandParameters::ReadJsonStringArray(text, "FileNames").size());
    }
    catch (const std::runtime_error&)
    {
    }
}

void TerminalText(Text text)
{
    std::string head = text;
    std::string tail;
    SplitUnfinishedUtf8(head, tail);
    if (head + tail != text)
        std::abort();
    // Whole characters only, each piece within the limit, nothing lost.
    const std::string valid = ValidUtf8(text);
    std::string joined;
    for (const auto& part : SplitForReports(valid, 16))
    {
        if (part.size() > 16)
            std::abort();
        joined += part;
    }
    if (joined != valid)
        std::abort();
}

const std::function<void(Text)> kDecoders[] = {
    LengthPrefixed,
    [](Text t) { Keep(CommandParameters::ParseExecuteShell(t)); },
    [](Text t) { Keep(CommandParameters::ParseExecuteFile(t)); },
    [](Text t) { Keep(CommandParameters::ParseCloseApplication(t)); },
    [](Text t) { Keep(CommandParameters::ParseDeleteFile(t)); },
    [](Text t) { Keep(CommandParameters::ParseUnzipFile(t)); },
    [](Text t) { Keep(CommandParameters::ParseGetUrl(t)); },
    [](Text t) { Keep(CommandParameters::ParseLogOff(t)); },
    [](Text t) { Keep(CommandParameters::ParseRestart(t)); },
    [](Text t) { Keep(CommandParameters::ParseSendMessage(t)); },
    [](Text t) { Fuzz::Keep(CommandParameters::ParseSendMessageToAll(t).message.size()); },
    [](Text t) { Keep(CommandParameters::ParseGetVariable(t)); },
    JsonMembers,
    [](Text t) { Keep(GetVariableParameters::ParseIsAppRunning(t)); },
    [](Text t) { Keep(GetVariableParameters::ParseIsServiceRunning(t)); },
    [](Text t) { Keep(GetVariableParameters::ParseIsUserLoggedIn(t)); },
    [](Text t) { Keep(GetVariableParameters::ParseIsUserActive(t)); },
    [](Text t) { Keep(GetVariableParameters::ParseFileExists(t)); },
    [](Text t) { Keep(Core::DecodeTrackableCommand(t)); },
    [](Text t) {
        Fuzz::Keep(static_cast<std::size_t>(LeadingInt32(t)));
        Keep(ParseKillTarget(t));
    },
    [](Text t) { Keep(BlockNotificationSeconds(t)); },
    [](Text t) { Fuzz::Keep(ReportModuleTypes(t).size()); },
    [](Text t) {
        const auto [name, pid] = Monitoring::SplitStopArgument(t);
        Keep(Monitoring::ParseStopPid(pid));
        Fuzz::Keep(Monitoring::IsValidServiceName(name));
    },
    [](Text t) {
        try
        {
            Fuzz::Keep(DecodeInstallTaskArguments(t).bcdrDevices.size());
        }
        catch (const std::invalid_argument&)
        {
        }
        catch (const std::out_of_range&)
        {
        }
    },
    TerminalText,
    [](Text t) {
        // To this machine only, port 9 of 127.0.0.2: the Wake-on-LAN tests
        // listen on 127.0.0.1:9 and would receive this run's packets while
        // both run at once. A short MAC without colons ends the list with the
        // exception the command's handler logs.
        try
        {
            WakeOnLan(t, {"127.0.0.2"});
        }
        catch (const std::out_of_range&)
        {
        }
    },
};
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (Fuzz::Choose(data, size, std::size(kDecoders), choice))
        kDecoders[choice.index](choice.text);
    return 0;
}
