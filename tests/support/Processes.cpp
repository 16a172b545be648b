#include "tests/support/Processes.h"

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace Test
{
std::string ReadProcFile(const std::string& path)
{
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return {};
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    ::close(descriptor);
    return text;
}

std::vector<pid_t> ProcessesWith(const std::string& marker, bool atStart)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string command = ReadProcFile((entry.path() / "cmdline").string());
        std::replace(command.begin(), command.end(), '\0', ' ');
        const std::size_t at = command.find(marker);
        if (at != std::string::npos && (!atStart || at == 0))
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}
} // namespace Test
