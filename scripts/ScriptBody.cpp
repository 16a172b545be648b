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
    // Exactly the names given below: script-<pid>-<number>.
    const auto isBodyName = [](const std::string& name)
    {
        constexpr std::string_view prefix = "script-";
        if (name.compare(0, prefix.size(), prefix) != 0)
            return false;
        const std::string rest = name.substr(prefix.size());
        const auto dash = rest.find('-');
        const auto digits = [](const std::string& text)
        { return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos; };
        return dash != std::string::npos && digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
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
