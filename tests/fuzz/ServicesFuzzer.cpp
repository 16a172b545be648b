// libFuzzer target: the service listings of each init system's back end. First
// byte: 0 systemd, 1 upstart, 2 BSD rc scripts, 3 SysV. The rest's
// NUL-separated parts are the back end's listing (`systemctl list-units`,
// `initctl list`, `service -e`, `service --status-all`), its second listing
// (`systemctl list-unit-files`) and the answer of every other run (a unit's
// description, a script's status).

#include "data/Services.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/FakeUtilFactory.h"

namespace
{
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kInitctl = "/sbin/initctl";
constexpr const char* kService = "/usr/sbin/service";
} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    Fuzz::QuietLogging();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Fuzz::Choice choice;
    if (!Fuzz::Choose(data, size, 4, choice))
        return 0;
    const auto parts = Fuzz::Parts(choice.text, 3);
    Fuzz::Machine machine(parts[2]);
    auto& system = *machine.system;
    switch (choice.index)
    {
    case 0:
        system.SetExecutable("systemctl", kSystemctl);
        system.AddDirectory(Data::Services::SystemdRunDirectory);
        system.Answer(kSystemctl, {"list-units", "--type=service", "--all"}, parts[0]);
        system.Answer(kSystemctl, {"list-unit-files", "--type=service", "--all"}, parts[1]);
        break;
    case 1:
        system.SetExecutable("initctl", kInitctl);
        system.Answer(kInitctl, {"list"}, parts[0]);
        break;
    case 2:
        // A BSD tool is told apart by a listing from -e.
        system.SetExecutable("service", kService);
        system.Answer(kService, {"-e"}, parts[0].empty() ? std::string("/etc/rc.d/sshd\n") : parts[0]);
        break;
    default:
        system.SetExecutable("service", kService);
        system.Answer(kService, {"-e"}, "-e: unrecognized service\n", 1);
        system.Answer(kService, {"--status-all"}, parts[0]);
        break;
    }
    Data::Services services(*machine.factory);
    const auto list = services.GetServices();
    Fuzz::Keep(static_cast<std::size_t>(services.GetServiceManagerType()) + (list ? list->size() : 0));
    return 0;
}
