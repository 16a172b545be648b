#pragma once

// The kinds of command the command executor runs and the parsers of their
// parameter texts. A parser that returns nothing has logged one warning line
// saying which record was malformed; none of them throws.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The command kinds of the executor. 0 stands for a trackable command whose
// server code this agent does not know.
enum class CommandType : std::int32_t
{
    ExecuteShell = 1,
    ExecuteFile = 2,
    CloseApplication = 3,
    DeleteFile = 4,
    UnzipFile = 5,
    GetUrl = 6,
    LogOffUser = 7,
    LogOffAllUsers = 8,
    SendMessageToUser = 9,
    SendMessageToAllUsers = 10,
    Restart = 11,
    RestartNow = 12,
    GetVariable = 13,
};

// "ExecuteShell" ... "GetVariable"; "Unknown" for any other value.
std::string CommandTypeName(CommandType type);

namespace CommandParameters
{
struct ExecuteShell
{
    std::string commandLine;
    bool runAsSystem = false;
    bool returnOutput = false;
};

struct ExecuteFile
{
    std::string filePath;
    std::string arguments;
    bool runAsSystem = false;
    bool returnOutput = false;
};

struct CloseApplication
{
    std::string applicationName;
    bool runAsSystem = false;
};

struct DeleteFile
{
    std::string filePath;
};

struct UnzipFile
{
    std::string archivePath;
    std::string destinationPath;
};

struct GetUrl
{
    std::string url;
    std::string destinationPath;
};

struct LogOff
{
    std::optional<std::int32_t> sessionId; // empty: every user
};

struct Restart
{
    std::int32_t delayType = 0; // 0 at once, 1 after delay minutes
    std::optional<std::int32_t> delay;
};

struct SendMessage
{
    std::string message;
    std::optional<std::string> title;
    std::optional<std::int32_t> sessionId; // empty: every user
};

struct GetVariable
{
    std::string actionId;
    std::int32_t actionType = 0;
    std::string parameters; // JSON, read by the workflow variable action
};

std::optional<ExecuteShell> ParseExecuteShell(const std::string& text);
std::optional<ExecuteFile> ParseExecuteFile(const std::string& text);
// An empty name is refused: as a pattern it would match every process.
std::optional<CloseApplication> ParseCloseApplication(const std::string& text);
// An empty path is refused: it would name the whole working folder.
std::optional<DeleteFile> ParseDeleteFile(const std::string& text);
std::optional<UnzipFile> ParseUnzipFile(const std::string& text);
std::optional<GetUrl> ParseGetUrl(const std::string& text);
std::optional<LogOff> ParseLogOff(const std::string& text);
std::optional<Restart> ParseRestart(const std::string& text);
std::optional<SendMessage> ParseSendMessage(const std::string& text);
// A JSON object with the strings "Title" and "Message", or else the whole text
// as the message. Never fails.
SendMessage ParseSendMessageToAll(const std::string& text);
std::optional<GetVariable> ParseGetVariable(const std::string& text);

// The string member key of the JSON object text, trimmed. Throws
// std::runtime_error when the text is no JSON object or the member is missing,
// std::logic_error when the member is not a string.
std::string ReadJsonString(const std::string& json, const std::string& key);
// The array member key of the JSON object text, each string trimmed. Throws
// std::runtime_error when the text is no JSON object, the member is missing or
// no array, or an element is not a string.
std::vector<std::string> ReadJsonStringArray(const std::string& json, const std::string& key);
} // namespace CommandParameters
