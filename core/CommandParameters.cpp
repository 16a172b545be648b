#include "core/CommandParameters.h"

#include "common/LogManager.h"
#include "util/StringUtils.h"

#include <jansson.h>
#include <memory>
#include <stdexcept>

namespace
{
using JsonPointer = std::unique_ptr<json_t, decltype(&json_decref)>;

std::vector<std::string> Items(const std::string& text)
{
    return Util::ParseLengthPrefixedList(text);
}

// Flags read "true" in any case as true; anything else is false.
bool Flag(const std::string& item)
{
    return Util::ParseBool(item).value_or(false);
}

template <typename Record> std::optional<Record> Malformed(const char* name)
{
    OVIK_LOG(warning) << "Bad format of CommandParameters::" << name;
    return std::nullopt;
}

// The member key of the JSON object text; throws when there is none.
JsonPointer Member(const std::string& json, const std::string& key, json_t*& member)
{
    JsonPointer root(Util::ParseJson(json), json_decref);
    member = root && json_is_object(root.get()) ? json_object_get(root.get(), key.c_str()) : nullptr;
    if (!member)
        throw std::runtime_error("Bad JSON root object format");
    return root;
}
} // namespace

std::string CommandTypeName(CommandType type)
{
    switch (type)
    {
    case CommandType::ExecuteShell:
        return "ExecuteShell";
    case CommandType::ExecuteFile:
        return "ExecuteFile";
    case CommandType::CloseApplication:
        return "CloseApplication";
    case CommandType::DeleteFile:
        return "DeleteFile";
    case CommandType::UnzipFile:
        return "UnzipFile";
    case CommandType::GetUrl:
        return "GetUrl";
    case CommandType::LogOffUser:
        return "LogOffUser";
    case CommandType::LogOffAllUsers:
        return "LogOffAllUsers";
    case CommandType::SendMessageToUser:
        return "SendMessageToUser";
    case CommandType::SendMessageToAllUsers:
        return "SendMessageToAllUsers";
    case CommandType::Restart:
        return "Restart";
    case CommandType::RestartNow:
        return "RestartNow";
    case CommandType::GetVariable:
        return "GetVariable";
    }
    return "Unknown";
}

namespace CommandParameters
{
std::optional<ExecuteShell> ParseExecuteShell(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 3)
        return Malformed<ExecuteShell>("ExecuteShell");
    return ExecuteShell{Util::Trim(items[0]), Flag(items[1]), Flag(items[2])};
}

std::optional<ExecuteFile> ParseExecuteFile(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 4)
        return Malformed<ExecuteFile>("ExecuteFile");
    return ExecuteFile{Util::Trim(items[0]), Util::Trim(items[1]), Flag(items[2]), Flag(items[3])};
}

std::optional<CloseApplication> ParseCloseApplication(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 2 || Util::Trim(items[0]).empty())
        return Malformed<CloseApplication>("CloseApplication");
    return CloseApplication{Util::Trim(items[0]), Flag(items[1])};
}

std::optional<DeleteFile> ParseDeleteFile(const std::string& text)
{
    const auto items = Items(text);
    // An empty path would name the whole working folder.
    if (items.empty() || Util::Trim(items[0]).empty())
        return Malformed<DeleteFile>("DeleteFile");
    return DeleteFile{Util::Trim(items[0])};
}

std::optional<UnzipFile> ParseUnzipFile(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 2)
        return Malformed<UnzipFile>("UnzipFile");
    return UnzipFile{Util::Trim(items[0]), Util::Trim(items[1])};
}

std::optional<GetUrl> ParseGetUrl(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 2)
        return Malformed<GetUrl>("GetUrl");
    return GetUrl{Util::Trim(items[0]), Util::Trim(items[1])};
}

std::optional<LogOff> ParseLogOff(const std::string& text)
{
    const std::optional<int> session = Util::ParseInt(text);
    if (!session)
        return Malformed<LogOff>("LogOff single user");
    return LogOff{*session};
}

std::optional<Restart> ParseRestart(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 3)
        return Malformed<Restart>("Restart");
    const std::optional<int> delayType = Util::ParseInt(items[0]);
    if (!delayType)
        return Malformed<Restart>("Restart - bad delay type");
    if (*delayType == 0)
        return Restart{0, std::nullopt};
    if (*delayType == 1)
        return Restart{1, Util::ParseInt(items[1])};
    return Malformed<Restart>("Restart - unsupported delay type");
}

std::optional<SendMessage> ParseSendMessage(const std::string& text)
{
    const auto parts = Util::SplitString(text, ',', 2);
    const std::optional<int> session = parts.size() == 2 ? Util::ParseInt(parts[0]) : std::nullopt;
    if (!session)
        return Malformed<SendMessage>("SendMessage single user");
    return SendMessage{parts[1], std::nullopt, *session};
}

SendMessage ParseSendMessageToAll(const std::string& text)
{
    try
    {
        const std::string title = ReadJsonString(text, "Title");
        const std::string message = ReadJsonString(text, "Message");
        return SendMessage{message, title.empty() ? std::nullopt : std::optional<std::string>(title),
                           std::nullopt};
    }
    catch (const std::exception&)
    {
        return SendMessage{text, std::nullopt, std::nullopt};
    }
}

std::optional<GetVariable> ParseGetVariable(const std::string& text)
{
    const auto items = Items(text);
    if (items.size() < 3)
        return Malformed<GetVariable>("GetVariable");
    const std::optional<int> type = Util::ParseInt(items[1]);
    if (!type)
    {
        OVIK_LOG(warning) << "Bad format of actionType in CommandParameters::GetVariable";
        return std::nullopt;
    }
    return GetVariable{items[0], *type, items[2]};
}

std::string ReadJsonString(const std::string& json, const std::string& key)
{
    json_t* member = nullptr;
    const JsonPointer root = Member(json, key, member);
    if (!json_is_string(member))
        throw std::logic_error("JSON member " + key + " is not a string");
    return Util::Trim(std::string(json_string_value(member), json_string_length(member)));
}

std::vector<std::string> ReadJsonStringArray(const std::string& json, const std::string& key)
{
    json_t* member = nullptr;
    const JsonPointer root = Member(json, key, member);
    if (!json_is_array(member))
        throw std::runtime_error("Bad JSON root object format");
    std::vector<std::string> values;
    for (std::size_t i = 0; i < json_array_size(member); ++i)
    {
        json_t* element = json_array_get(member, i);
        if (!element)
            throw std::runtime_error("Bad JSON array item format");
        if (!json_is_string(element))
            throw std::runtime_error("Bad JSON array item format");
        values.push_back(Util::Trim(std::string(json_string_value(element), json_string_length(element))));
    }
    return values;
}
} // namespace CommandParameters
