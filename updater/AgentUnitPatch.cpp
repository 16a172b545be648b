#include "updater/AgentUnitPatch.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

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

// Our drop-in when another one that sorts after "override.conf" sets the kill
// mode: its name followed by this sorts right after it.
constexpr const char* kLateDropInSuffix = ".ovik.conf";

bool EndsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The [Service] section's last KillMode assignment, as systemd reads it; none
// when the text assigns none.
std::optional<std::string> KillModeOf(const std::string& unitText)
{
    std::istringstream lines(unitText);
    std::string line;
    bool inService = false;
    std::optional<std::string> killMode;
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
    return killMode;
}

// The drop-ins of the folder in the order systemd applies them: names ending
// in ".conf", by their bytes.
std::vector<std::string> DropInNames(const std::string& dropInDir)
{
    std::vector<std::string> names;
    DIR* folder = opendir(dropInDir.c_str());
    if (folder == nullptr)
        return names;
    while (const dirent* entry = readdir(folder))
    {
        const std::string name = entry->d_name;
        if (name.size() > 5 && EndsWith(name, ".conf"))
            names.push_back(name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

// Only what we wrote, byte for byte: an "override.conf" of any other content
// is what "systemctl edit" made for the administrator.
bool IsOurDropIn(const std::string& dropInDir, const std::string& name)
{
    return (name == kDropInFileName || EndsWith(name, kLateDropInSuffix)) &&
           ReadWholeFile(dropInDir + "/" + name) == kDropInContent;
}

// What follows the name in the order systemd applies drop-ins.
std::string LateName(const std::string& name)
{
    return name.substr(0, name.size() - 5) + kLateDropInSuffix;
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
    return KillModeOf(unitText) == std::optional<std::string>("process");
}

void RemovePreviousPatch(const std::string& dropInDir, const Actions& actions)
{
    std::vector<std::string> ours;
    for (const std::string& name : DropInNames(dropInDir))
        if (IsOurDropIn(dropInDir, name))
            ours.push_back(name);
    if (ours.empty())
        return;
    actions.log(LOG_INFO, "Cleaning Agent service file patch from previous version");
    for (const std::string& name : ours)
        unlink((dropInDir + "/" + name).c_str());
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
    // The kill mode systemd ends up with, our own drop-ins left out: the unit
    // file's, then each drop-in's in the order of their names, the last wins.
    std::optional<std::string> killMode = KillModeOf(ReadWholeFile(paths.daemonUnitFile));
    std::string lastSetter;
    for (const std::string& name : DropInNames(dropInDir))
    {
        if (IsOurDropIn(dropInDir, name))
            continue;
        if (auto mode = KillModeOf(ReadWholeFile(dropInDir + "/" + name)))
        {
            killMode = std::move(mode);
            lastSetter = name;
        }
    }
    // Ours must come after every drop-in that sets the mode as well, and an
    // administrator's "override.conf" is left as it is, ours placed after it.
    std::string dropInName = kDropInFileName;
    if (lastSetter >= dropInName)
        dropInName = LateName(lastSetter);
    else if (struct stat st;
             lstat((dropInDir + "/" + dropInName).c_str(), &st) == 0 && !IsOurDropIn(dropInDir, dropInName))
        dropInName = LateName(dropInName);
    const std::string dropInFile = dropInDir + "/" + dropInName;
    if (killMode == std::optional<std::string>("process"))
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
