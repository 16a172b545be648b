#include "scripts/ScriptBody.h"

#include "common/LogManager.h"
#include "util/AtomicFile.h"
#include "util/LogText.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace Scripts
{
namespace
{
constexpr const char* ScriptBodyFolder = "/var/ovik";
std::atomic<unsigned long> g_scriptBodies{0};
} // namespace

ScriptBody::ScriptBody(const std::string& shell, const std::string& text, const std::string& logName)
{
    if (text.size() <= MaxArgumentBytes)
    {
        m_command = Util::Process::ExecutableCommand{shell, {"-c", text}};
        return;
    }
    const std::string file = std::string(ScriptBodyFolder) + "/script-" + std::to_string(getpid()) + "-" +
                             std::to_string(++g_scriptBodies);
    std::string error;
    if (!Util::ReplaceFile(file, text, 0600, error))
    {
        OVIK_LOG(error) << "Could not write the body of " << Util::LogSafeText(logName) << " (" << text.size()
                        << " bytes) to " << file << ": " << error;
        return;
    }
    m_file = file;
    OVIK_LOG(debug) << "The body of " << Util::LogSafeText(logName) << " (" << text.size()
                    << " bytes) is too long for an argument; the shell reads it from " << file;
    m_command = Util::Process::ExecutableCommand{shell, {file}};
}

void ScriptBody::RemoveLeftovers()
{
    // Exactly the names given below, script-<pid>-<number>, and the temporary
    // name a kill during the write leaves: .script-<pid>-<number>.new-XXXXXX.
    const auto isBodyName = [](const std::string& name)
    {
        const auto digits = [](const std::string& text)
        { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
        const auto isFinalName = [&](const std::string& text)
        {
            constexpr std::string_view prefix = "script-";
            if (text.compare(0, prefix.size(), prefix) != 0)
                return false;
            const std::string rest = text.substr(prefix.size());
            const auto dash = rest.find('-');
            return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
        };
        if (isFinalName(name))
            return true;
        constexpr std::string_view marker = ".new-";
        constexpr std::size_t suffixLength = 6;
        const auto alphanumeric = [](const std::string& text)
        {
            return text.size() == suffixLength &&
                   text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") ==
                       std::string::npos;
        };
        const auto at = name.rfind(marker);
        return name.size() > 1 && name[0] == '.' && at != std::string::npos && at > 1 &&
               isFinalName(name.substr(1, at - 1)) && alphanumeric(name.substr(at + marker.size()));
    };
    std::error_code error;
    std::size_t removed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ScriptBodyFolder, error))
    {
        std::error_code ignored;
        if (entry.is_regular_file(ignored) && !entry.is_symlink(ignored) &&
            isBodyName(entry.path().filename().string()) && std::filesystem::remove(entry.path(), ignored))
            ++removed;
    }
    if (removed > 0)
        OVIK_LOG(info) << "Removed " << removed << " script body file(s) left by an earlier run";
}

const Util::Process::ExecutableCommand& ScriptBody::Command() const
{
    if (!m_command)
        throw std::runtime_error("the script's body could not be written");
    return *m_command;
}

ScriptBody::~ScriptBody()
{
    std::error_code ignored;
    if (!m_file.empty())
        std::filesystem::remove(m_file, ignored);
}
} // namespace Scripts
