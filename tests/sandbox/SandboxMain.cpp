// Runs a command with the daemon's fixed root folders (/etc/ovik, /var/ovik,
// /var/log/ovik) replaced by fresh, empty tmpfs folders in a private mount
// namespace. /etc and /var get a throw-away overlay so that the mount points
// can be made without touching the real folders; everything vanishes with the
// command. Needs root (CI is root).
// The agent runs the service manager's tools at its start (systemctl, to
// enable its watcher unit) and stop (runlevel), the session manager's for
// log-offs (loginctl), and shutdown for the power commands: stand-ins for
// them come first on the command's search path, so that no case reaches the
// machine's own (on a developer's machine the start would enable and start a
// real unit, a power command would end the machine). They behave as the tools do
// where no service manager runs, and write each call, "<tool> <arguments>",
// to the file "calls" in the folder that OVIK_SANDBOX_TOOLS names. A case
// that needs other answers puts tools of its own before them.
//   ovik-test-sandbox <program> [arguments...]
// Every sandboxed test case starts through it, so it makes the mounts itself:
// done by mount(8) and mkdir(1) from a script, the tool starts took a quarter
// of a second per case.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char* const Name = "ovik-test-sandbox";

[[noreturn]] void Fail(const std::string& what, int status = 1)
{
    std::fprintf(stderr, "%s: %s: %s\n", Name, what.c_str(), std::strerror(errno));
    std::_Exit(status);
}

void MakeFolder(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        Fail("cannot make " + path);
}

void Mount(const char* source, const std::string& target, const char* type, const std::string& options)
{
    if (::mount(source, target.c_str(), type, 0, options.c_str()) != 0)
        Fail("cannot mount " + std::string(type) + " on " + target);
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fchmod(fd, mode) != 0 || ::close(fd) != 0)
        Fail("cannot write " + path);
}

// What each tool answers where no service manager runs (pid 1 is no init
// system: a container, CI), as the real ones do there.
struct StandIn
{
    const char* name;
    const char* answer;
};
constexpr const char* NoServiceManager =
    "echo \"System has not been booted with systemd as init system (PID 1). Can't operate.\" >&2";
constexpr StandIn StandIns[] = {
    {"systemctl", NoServiceManager},
    {"loginctl", NoServiceManager},
    {"runlevel", "echo unknown"},
    {"shutdown", NoServiceManager},
};

// The stand-in tools, in a folder of the scratch tmpfs; its path.
std::string MakeStandIns(const std::string& scratch)
{
    const std::string folder = scratch + "/tools";
    MakeFolder(folder, 0755);
    const std::string calls = folder + "/calls";
    // Written by whoever runs a tool: a script of another user too.
    WriteFile(calls, "", 0666);
    for (const StandIn& tool : StandIns)
        WriteFile(
            folder + "/" + tool.name,
            std::string("#!/bin/sh\n# A stand-in of the test sandbox (tests/sandbox/SandboxMain.cpp).\n") +
                "echo \"" + tool.name + "${*:+ $*}\" >> '" + calls + "'\n" + tool.answer + "\nexit 1\n",
            0755);
    return folder;
}

// In the child, before it runs the command: the private namespace and its mounts.
void EnterSandbox(const std::string& scratch)
{
    if (::unshare(CLONE_NEWNS) != 0)
        Fail("cannot make a private mount namespace");
    // Nothing mounted here may reach the machine's own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        Fail("cannot make the mounts private");
    // Passable to all, so that the stand-in tools run for any user; the
    // overlays' folders below stay the owner's.
    Mount("ovik-sandbox", scratch, "tmpfs", "mode=0711");
    for (const std::string top : {"etc", "var"})
    {
        const std::string upper = scratch + "/" + top + "/upper";
        const std::string work = scratch + "/" + top + "/work";
        MakeFolder(scratch + "/" + top, 0700);
        MakeFolder(upper, 0755);
        MakeFolder(work, 0700);
        Mount("overlay", "/" + top, "overlay",
              "lowerdir=/" + top + ",upperdir=" + upper + ",workdir=" + work);
    }
    MakeFolder("/var/log", 0755);
    for (const char* folder : {"/etc/ovik", "/var/ovik", "/var/log/ovik"})
    {
        MakeFolder(folder, 0755);
        Mount("ovik-root", folder, "tmpfs", "mode=0755");
    }
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <program> [arguments...]\n", Name);
        return 2;
    }
    if (::geteuid() != 0)
    {
        std::fprintf(stderr, "%s: the test sandbox needs root (a private mount namespace)\n", Name);
        return 1;
    }
    // The overlays' upper folders live on a tmpfs mounted here, inside the
    // namespace, so the folder in the machine's /tmp stays empty and is
    // removed once the command has ended.
    char scratch[] = "/tmp/ovik-sandbox.XXXXXX";
    if (::mkdtemp(scratch) == nullptr)
        Fail("cannot make a scratch folder");

    const pid_t child = ::fork();
    if (child < 0)
        Fail("cannot start the command");
    if (child == 0)
    {
        EnterSandbox(scratch);
        ::setenv("OVIK_SANDBOX", "1", 1);
        const std::string tools = MakeStandIns(scratch);
        const char* path = std::getenv("PATH");
        ::setenv("PATH", (tools + ":" + (path && *path ? path : "/usr/sbin:/usr/bin:/sbin:/bin")).c_str(), 1);
        ::setenv("OVIK_SANDBOX_TOOLS", tools.c_str(), 1);
        ::execvp(argv[1], argv + 1);
        Fail(std::string("cannot run ") + argv[1], 127);
    }

    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            Fail("cannot wait for the command");
    ::rmdir(scratch);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
