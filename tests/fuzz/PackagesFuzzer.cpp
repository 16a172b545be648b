// libFuzzer target: the package tools' outputs. First byte: the tool (apt with
// dpkg, dnf, yum, zypper, pacman, slackpkg, pkg). The rest's NUL-separated
// parts are the output of every run the package manager makes, the names of
// the files in /var/log/packages (one a line, for slackpkg) and a package
// name to install, which must reach no tool unless it is a valid name.

#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"
#include "util/PackageManager.h"
#include "util/StringUtils.h"

#include <cctype>
#include <cstdlib>

namespace
{
constexpr const char* kTools[] = {"apt", "dnf", "yum", "zypper", "pacman", "slackpkg", "pkg"};

bool ValidName(const std::string& name)
{
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (!Fuzz::Choose(data, size, std::size(kTools), choice))
        return 0;
    const auto parts = Fuzz::Parts(choice.text, 3);
    Fuzz::Machine machine(parts[0]);
    const std::string tool = kTools[choice.index];
    machine.system->SetExecutable(tool, "/usr/bin/" + tool);
    if (tool == "apt")
        machine.system->SetExecutable("dpkg", "/usr/bin/dpkg");
    if (tool == "slackpkg")
        for (const auto& name : Util::SplitString(parts[1], '\n'))
            if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
                machine.system->AddFile("/var/log/packages/" + name, "");

    Util::PackageManager manager(*machine.factory);
    std::size_t sum = 0;
    if (const auto installed = manager.GetInstalledPackages())
        sum += installed->size();
    if (const auto updates = manager.GetAvailableUpdates())
        sum += updates->size();
    sum += manager.IsRebootRequired().value_or(false);
    Fuzz::Keep(sum);

    machine.system->ClearCalls();
    manager.InstallPackage(parts[2]);
    if (!ValidName(parts[2]) && !machine.system->Calls().empty())
        std::abort(); // a name the tool could take for an option or a shell word
    return 0;
}
