#include "updater/AgentUnitPatch.h"

#include <cerrno>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace Updater
{
namespace
{
std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}
} // namespace

std::string ReadWholeFile(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string content;
    char buffer[4096];
    for (;;)
    {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
        {
            content.clear();
            break;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return content;
}

bool SetsKillModeProcess(const std::string& unitText)
{
    std::istringstream lines(unitText);
    std::string line;
    bool inService = false;
    std::string killMode;
    while (std::getline(lines, line))
    {
        line = Trim(line);
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[')
        {
            inService = line == "[Service]";
            continue;
        }
        size_t equals = line.find('=');
        if (!inService || equals == std::string::npos)
            continue;
        if (Trim(line.substr(0, equals)) == "KillMode")
            killMode = Trim(line.substr(equals + 1));
    }
    return killMode == "process";
}

void RemovePreviousPatch(const std::string& dropInDir, const Actions& actions)
{
    const std::string file = dropInDir + "/" + kDropInFileName;
    if (!Exists(file))
        return;
    actions.log(LOG_INFO, "Cleaning Agent service file patch from previous version");
    unlink(file.c_str());
    // Gone only when nobody else keeps a drop-in there.
    rmdir(dropInDir.c_str());
}

void CreateDropInDirectory(const std::string& dropInDir)
{
    if (mkdir(dropInDir.c_str(), 0755) != 0 && errno != EEXIST)
        return;
    struct stat st;
    if (lstat(dropInDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        chmod(dropInDir.c_str(), 0755);
}

void WriteDropInFile(const std::string& path, const std::string& content)
{
    const std::string temp = path + ".ovik-update." + std::to_string(getpid());
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return;
    bool ok = fchmod(fd, 0644) == 0 &&
              write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0)
        unlink(temp.c_str());
}

void PatchAgentServiceFile(const Paths& paths, const Actions& actions)
{
    const std::string dropInDir = paths.daemonUnitFile + ".d";
    const std::string dropInFile = dropInDir + "/" + kDropInFileName;
    if (SetsKillModeProcess(ReadWholeFile(paths.daemonUnitFile)))
    {
        actions.log(LOG_INFO, "Agent service file patching is not required");
        RemovePreviousPatch(dropInDir, actions);
        return;
    }
    actions.log(LOG_INFO, "Patch agent service file");
    CreateDropInDirectory(dropInDir);
    WriteDropInFile(dropInFile, kDropInContent);
    RunCommand(actions, {"systemctl", "daemon-reload"});
}
} // namespace Updater
