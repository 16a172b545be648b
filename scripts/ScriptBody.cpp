#include "scripts/ScriptBody.h"

#include "common/LogManager.h"
#include "util/AtomicFile.h"
#include "util/LogText.h"

#include <atomic>
#include <filesystem>
#include <stdexcept>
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
