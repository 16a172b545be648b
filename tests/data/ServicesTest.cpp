#include "data/Services.h"

#include "tests/support/FakeUtilFactory.h"
#include "tests/support/Sandbox.h"
#include "util/UtilFactory.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

using Data::ServiceInfo;
using Data::ServiceManagerType;
using Data::ServiceState;
using testing::ElementsAre;
using testing::IsEmpty;

namespace Data
{
void PrintTo(const ServiceInfo& info, std::ostream* out)
{
    *out << "{" << info.Name << ", " << info.Description << ", " << static_cast<int>(info.State) << ", "
         << info.IsMissed << "}";
}
} // namespace Data

namespace
{
const char* const Systemctl = "/usr/bin/systemctl";
const char* const Initctl = "/sbin/initctl";
const char* const Service = "/usr/sbin/service";

ServiceInfo Info(const std::string& name, ServiceState state, const std::string& description = {})
{
    return ServiceInfo{name, description.empty() ? name : description, state, false};
}

std::string Fixture(const std::string& name)
{
    return ::Test::ReadFixture("data/services/" + name);
}

struct Machine
{
    Machine() : system(std::make_shared<::Test::FakeSystem>()), factory(system) {}

    void WithSystemd(bool running)
    {
        system->SetExecutable("systemctl", Systemctl);
        if (running)
            system->AddDirectory(Data::Services::SystemdRunDirectory);
    }
    void WithSysv()
    {
        system->SetExecutable("service", Service);
        system->Answer(Service, {"-e"}, "-e: unrecognized service\n", 1);
    }
    void WithBsd()
    {
        system->SetExecutable("service", Service);
        system->Answer(Service, {"-e"}, Fixture("bsd-service-e.txt"));
    }

    std::shared_ptr<::Test::FakeSystem> system;
    ::Test::FakeUtilFactory factory;
};

TEST(Services, DetectsTheBackEndByToolsFoundAndRunningSystemd)
{
    struct Case
    {
        const char* name;
        bool systemctl, systemdRunning, initctl, service, serviceKnowsE;
        ServiceManagerType expected;
    };
    const Case cases[] = {
        {"systemd running", true, true, true, true, true, ServiceManagerType::Systemd},
        {"systemctl in a container falls to SysV", true, false, false, true, false, ServiceManagerType::SysV},
        {"systemctl in a container falls to upstart", true, false, true, true, false,
         ServiceManagerType::Upstart},
        {"upstart", false, false, true, true, false, ServiceManagerType::Upstart},
        {"BSD service -e", false, false, false, true, true, ServiceManagerType::Bsd},
        {"SysV service refuses -e", false, false, false, true, false, ServiceManagerType::SysV},
        {"systemctl alone, not running", true, false, false, false, false, ServiceManagerType::None},
        {"no tool", false, false, false, false, false, ServiceManagerType::None},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Machine machine;
        if (c.systemctl)
            machine.WithSystemd(c.systemdRunning);
        if (c.initctl)
            machine.system->SetExecutable("initctl", Initctl);
        if (c.service && c.serviceKnowsE)
            machine.WithBsd();
        else if (c.service)
            machine.WithSysv();

        Data::Services services(machine.factory);
        EXPECT_EQ(services.GetServiceManagerType(), c.expected);
        if (c.expected == ServiceManagerType::None)
        {
            EXPECT_FALSE(services.GetServices());
        }
    }
}

TEST(Services, BsdWithEmptyEnabledListIsSysv)
{
    Machine machine;
    machine.system->SetExecutable("service", Service);
    machine.system->Answer(Service, {"-e"}, "");
    EXPECT_EQ(Data::Services(machine.factory).GetServiceManagerType(), ServiceManagerType::SysV);
}

TEST(Services, SystemdListsLoadedUnitsThenSwitchedOffUnitFiles)
{
    Machine machine;
    machine.WithSystemd(true);
    machine.system->Answer(Systemctl, {"list-units", "--type=service", "--all"},
                           Fixture("systemctl-list-units.txt"));
    machine.system->Answer(Systemctl, {"list-unit-files", "--type=service", "--all"},
                           Fixture("systemctl-list-unit-files.txt"));
    machine.system->Answer(Systemctl, {"show", "apache-htcacheclean.service", "--property=Description"},
                           "Description=Disk Cache Cleaning Daemon for Apache HTTP Server\n");
    machine.system->Answer(Systemctl, {"show", "bluetooth.service", "--property=Description"}, "", 1);
    machine.system->Answer(Systemctl, {"show", "gone.service", "--property=Description"},
                           "Description=gone.service\n");
    machine.system->Answer(Systemctl, {"show", "rsync.service", "--property=Description"}, "\n");

    Data::Services services(machine.factory);
    machine.system->ClearCalls();
    const auto list = services.GetServices();

    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(Info("cron.service", ServiceState::Running,
                                        "Regular background program processing daemon"),
                                   Info("failed-thing.service", ServiceState::Stopped, "A failing unit"),
                                   Info("ssh.service", ServiceState::Stopped, "OpenBSD Secure Shell server"),
                                   Info("apache-htcacheclean.service", ServiceState::Stopped,
                                        "Disk Cache Cleaning Daemon for Apache HTTP Server"),
                                   // masked, its description not to be had
                                   Info("bluetooth.service", ServiceState::Stopped),
                                   // not loaded in list-units, so its disabled unit file lists it
                                   Info("gone.service", ServiceState::Stopped),
                                   Info("rsync.service", ServiceState::Stopped)));
    // Descriptions are asked only for the units that are listed.
    const auto commands = machine.system->Commands();
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& command)
                            { return command.find(" show ") != std::string::npos; }),
              4);
}

TEST(Services, SystemdFailingListingGivesNoList)
{
    for (const bool unitsFail : {true, false})
    {
        SCOPED_TRACE(unitsFail ? "list-units fails" : "list-unit-files fails");
        Machine machine;
        machine.WithSystemd(true);
        machine.system->Answer(Systemctl, {"list-units", "--type=service", "--all"},
                               Fixture("systemctl-list-units.txt"), unitsFail ? 1 : 0);
        machine.system->Answer(Systemctl, {"list-unit-files", "--type=service", "--all"},
                               "Failed to connect to bus\n", unitsFail ? 0 : 1);
        EXPECT_FALSE(Data::Services(machine.factory).GetServices());
    }
}

TEST(Services, SysvStatusCharacters)
{
    Machine machine;
    machine.WithSysv();
    machine.system->Answer(Service, {"--status-all"}, Fixture("service-status-all.txt"));

    const auto list = Data::Services(machine.factory).GetServices();

    ASSERT_TRUE(list);
    EXPECT_THAT(*list,
                ElementsAre(Info("cron", ServiceState::Running), Info("dbus", ServiceState::Stopped),
                            Info("ssh", ServiceState::Running), Info("x11-common", ServiceState::Stopped),
                            Info("odd-state", ServiceState::Stopped)));
}

TEST(Services, ListingRunsThatFailOrSayNothing)
{
    struct Case
    {
        const char* name;
        std::optional<::Test::ProcessRun> run; // none: the run cannot start
        bool listed;
    };
    const Case cases[] = {
        {"empty output", ::Test::ProcessRun{0, ""}, true},
        {"exit code 1", ::Test::ProcessRun{1, " [ + ]  cron\n"}, false},
        {"not started", std::nullopt, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Machine machine;
        machine.WithSysv();
        if (c.run)
            machine.system->Answer(Service, {"--status-all"}, c.run->output, c.run->exitCode);
        const auto list = Data::Services(machine.factory).GetServices();
        ASSERT_EQ(list.has_value(), c.listed);
        if (list)
        {
            EXPECT_THAT(*list, IsEmpty());
        }
    }
}

TEST(Services, OverlongLinesAreNoServices)
{
    Machine machine;
    machine.WithSysv();
    // A line the regular expression engine would recurse over, character by character.
    machine.system->Answer(Service, {"--status-all"},
                           " [ + ]  " + std::string(1 << 20, 'a') + "\n [ - ]  dbus\n");
    const auto list = Data::Services(machine.factory).GetServices();
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(Info("dbus", ServiceState::Stopped)));
}

TEST(Services, UpstartGoalsAndStates)
{
    Machine machine;
    machine.system->SetExecutable("initctl", Initctl);
    machine.system->Answer(Initctl, {"list"}, Fixture("initctl-list.txt"));

    const auto list = Data::Services(machine.factory).GetServices();

    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(Info("avahi-cups-reload", ServiceState::Stopped),
                                   Info("mountnfs-bootclean.sh", ServiceState::Running),
                                   Info("tty1", ServiceState::Running),
                                   Info("network-interface (eth0)", ServiceState::Running),
                                   Info("plymouth-stop", ServiceState::StartPending),
                                   Info("cryptdisks-enable", ServiceState::StartPending),
                                   Info("rc", ServiceState::StopPending),
                                   Info("ureadahead-other", ServiceState::StopPending),
                                   Info("odd", ServiceState::Stopped)));
}

TEST(Services, BsdAsksEachEnabledScriptOnce)
{
    Machine machine;
    machine.WithBsd();
    machine.system->Answer(Service, {"hostid", "status"}, "", 0);
    machine.system->Answer(Service, {"sshd", "status"}, "sshd is running as pid 612.\n", 0);
    machine.system->Answer(Service, {"nginx", "status"}, "  nginx is NOT RUNNING.\n", 1);
    machine.system->Answer(Service, {"postgresql", "status"}, "pg_ctl: no server\n", 3);
    // cron's status run cannot start at all.

    Data::Services services(machine.factory);
    machine.system->ClearCalls();
    const auto list = services.GetServices();

    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(Info("hostid", ServiceState::Running), Info("sshd", ServiceState::Running),
                                   Info("nginx", ServiceState::Stopped),
                                   Info("postgresql", ServiceState::StartPending),
                                   Info("cron", ServiceState::StartPending)));
    EXPECT_THAT(machine.system->Commands(),
                ElementsAre("/usr/sbin/service -e", "/usr/sbin/service hostid status",
                            "/usr/sbin/service sshd status", "/usr/sbin/service nginx status",
                            "/usr/sbin/service postgresql status", "/usr/sbin/service cron status"));
}

// This machine runs no systemd, so its SysV scripts are listed with the states
// that their own status actions report.
TEST(Services, ThisMachineListsAnInstalledInitScript)
{
    OVIK_REQUIRE_SANDBOX();
    const auto install = [](const std::string& name, const std::string& status)
    {
        const std::filesystem::path script = "/etc/init.d/" + name;
        std::ofstream(script) << "#!/bin/sh\ncase \"$1\" in\n  status) " << status << " ;;\nesac\n";
        chmod(script.c_str(), 0755);
    };
    install("ovik-test-running", "echo running; exit 0");
    install("ovik-test-stopped", "echo not running; exit 3");

    Util::UtilFactory factory;
    Data::Services services(factory);
    if (services.GetServiceManagerType() != ServiceManagerType::SysV)
        GTEST_SKIP() << "this machine's init system is not SysV";
    const auto list = services.GetServices();

    ASSERT_TRUE(list);
    EXPECT_THAT(*list, testing::Contains(Info("ovik-test-running", ServiceState::Running)));
    EXPECT_THAT(*list, testing::Contains(Info("ovik-test-stopped", ServiceState::Stopped)));
}

// A SysV watcher asks its own services' scripts and judges the answers as
// "service --status-all" does; the other scripts are never run.
TEST(Services, SysvAsksOnlyTheNamedScripts)
{
    Machine machine;
    machine.WithSysv();
    for (const char* script : {"cron", "ssh", "nginx", "hwclock.sh", "quiet", "gone", "README", "cups"})
        machine.system->AddFile(std::string("/etc/init.d/") + script, "#!/bin/sh\n");
    machine.system->Answer(Service, {"cron", "status"}, "cron is running.\n", 0);
    machine.system->Answer(Service, {"ssh", "status"}, "sshd is not running ... failed!\n", 3);
    machine.system->Answer(Service, {"nginx", "status"}, "nginx is not running\n", 1);
    machine.system->Answer(Service, {"hwclock.sh", "status"}, "Usage: hwclock.sh {start|stop}\n", 0);
    // Exit code 0 without a word is no running service to "service --status-all".
    machine.system->Answer(Service, {"quiet", "status"}, "\n", 0);
    machine.system->Answer(Service, {"gone", "status"}, "gone: unrecognized service\n", 1);

    Data::Services services(machine.factory);
    machine.system->ClearCalls();
    const auto list = services.GetNamedServices({"ssh", "cron", "nginx", "hwclock.sh", "quiet", "gone",
                                                 "absent", "README", "../bin/sh", ".hidden", "ssh"});

    ASSERT_TRUE(list);
    EXPECT_THAT(*list,
                ElementsAre(Info("ssh", ServiceState::Stopped), Info("cron", ServiceState::Running),
                            Info("nginx", ServiceState::Stopped), Info("quiet", ServiceState::Stopped)));
    EXPECT_THAT(machine.system->Commands(),
                ElementsAre("/usr/sbin/service ssh status", "/usr/sbin/service cron status",
                            "/usr/sbin/service nginx status", "/usr/sbin/service hwclock.sh status",
                            "/usr/sbin/service quiet status", "/usr/sbin/service gone status"));

    // A status run that cannot start gives no list, so the caller keeps what it knew.
    EXPECT_FALSE(services.GetNamedServices({"cron", "cups"}));
    EXPECT_THAT(services.GetNamedServices({}), testing::Optional(IsEmpty()));
}

// The other back ends list everything once and keep the named entries, a name
// also finding its systemd unit.
TEST(Services, NamedServicesOfAFullListing)
{
    Machine machine;
    machine.WithSystemd(true);
    machine.system->Answer(Systemctl, {"list-units", "--type=service", "--all"},
                           Fixture("systemctl-list-units.txt"));
    machine.system->Answer(Systemctl, {"list-unit-files", "--type=service", "--all"},
                           Fixture("systemctl-list-unit-files.txt"));
    machine.system->SetUnansweredRun(::Test::ProcessRun{1, ""});
    Data::Services services(machine.factory);

    const auto list = services.GetNamedServices({"failed-thing.service", "cron", "gone", "nothing"});
    ASSERT_TRUE(list);
    EXPECT_THAT(*list, ElementsAre(Info("cron.service", ServiceState::Running,
                                        "Regular background program processing daemon"),
                                   Info("failed-thing.service", ServiceState::Stopped, "A failing unit"),
                                   // Not loaded, but a disabled unit file.
                                   Info("gone.service", ServiceState::Stopped)));

    Machine none;
    EXPECT_FALSE(Data::Services(none.factory).GetNamedServices({"ssh"}));
}

// Real scripts in the sandbox's /etc/init.d that note each call: a watched
// script stopped and started again is seen both ways, with the state the full
// listing gives it, and a script nobody watches is never run.
TEST(Services, ThisMachineAsksOnlyTheWatchedInitScripts)
{
    OVIK_REQUIRE_SANDBOX();
    const std::filesystem::path calls = "/var/ovik/script-calls";
    const std::filesystem::path running = "/var/ovik/watched-running";
    const auto install = [&](const std::string& name, const std::string& status)
    {
        const std::filesystem::path script = "/etc/init.d/" + name;
        std::ofstream(script) << "#!/bin/sh\necho \"" << name << " $1\" >>" << calls.string()
                              << "\ncase \"$1\" in\n  status) " << status << " ;;\nesac\n";
        chmod(script.c_str(), 0755);
    };
    install("ovik-test-watched",
            "if [ -e " + running.string() + " ]; then echo running; exit 0; fi; echo stopped; exit 3");
    install("ovik-test-unwatched", "echo running; exit 0");

    Util::UtilFactory factory;
    Data::Services services(factory);
    if (services.GetServiceManagerType() != ServiceManagerType::SysV)
        GTEST_SKIP() << "this machine's init system is not SysV";
    const auto read = [&]
    {
        std::ifstream in(calls);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        std::filesystem::remove(calls);
        return lines;
    };

    for (const bool started : {false, true, false})
    {
        SCOPED_TRACE(started ? "started" : "stopped");
        if (started)
            std::ofstream(running).put('1');
        else
            std::filesystem::remove(running);
        const auto list = services.GetNamedServices({"ovik-test-watched", "ovik-test-missing"});
        ASSERT_TRUE(list);
        const auto expected =
            Info("ovik-test-watched", started ? ServiceState::Running : ServiceState::Stopped);
        EXPECT_THAT(*list, ElementsAre(expected));
        EXPECT_THAT(read(), ElementsAre("ovik-test-watched status"));
    }
    // The full listing agrees on the state, and runs every script.
    const auto all = services.GetServices();
    ASSERT_TRUE(all);
    EXPECT_THAT(*all, testing::Contains(Info("ovik-test-watched", ServiceState::Stopped)));
    EXPECT_THAT(read(), testing::IsSupersetOf({"ovik-test-watched status", "ovik-test-unwatched status"}));
}

// Each listing's worst line at the longest length read, beside a good line that
// fills it: a backtracking matcher needed quadratic time on the first kind.
TEST(Services, WorstLinesAtTheLineLimit)
{
    constexpr std::size_t limit = 4096;
    const auto fill = [](const std::string& head, const std::string& tail, char c = 'n')
    { return head + std::string(limit - head.size() - tail.size(), c) + tail; };
    const std::string blank(limit, ' ');
    {
        Machine machine;
        machine.WithSystemd(true);
        machine.system->Answer(Systemctl, {"list-units", "--type=service", "--all"},
                               blank + "\n" + fill("", "") + "\n" + fill("", ".service", '.') + "\n" +
                                   fill("a.service loaded active running ", "", 'd') + "\n");
        std::string switchedOff;
        for (std::size_t i = 0; i + 9 <= limit; i += 9)
            switchedOff += ".service ";
        machine.system->Answer(Systemctl, {"list-unit-files", "--type=service", "--all"},
                               switchedOff + "\n" + blank + "\n" + fill("", ".service disabled") + "\n");
        machine.system->Answer(
            Systemctl, {"show", fill("", ".service disabled").substr(0, limit - 9), "--property=Description"},
            fill("Description=", "", 'x') + "\n" + blank + "\n");
        const auto list = Data::Services(machine.factory).GetServices();
        ASSERT_TRUE(list);
        EXPECT_THAT(*list, ElementsAre(Info("a.service", ServiceState::Running, std::string(limit - 32, 'd')),
                                       Info(fill("", ".service disabled").substr(0, limit - 9),
                                            ServiceState::Stopped, std::string(limit - 12, 'x'))));
    }
    {
        Machine machine;
        machine.WithSysv();
        machine.system->Answer(Service, {"--status-all"},
                               blank + "\n" + fill(" [", "", ' ') + "\n" + fill(" [ + ]  ", "") + "\n");
        const auto list = Data::Services(machine.factory).GetServices();
        ASSERT_TRUE(list);
        EXPECT_THAT(*list, ElementsAre(Info(std::string(limit - 8, 'n'), ServiceState::Running)));
    }
    {
        Machine machine;
        machine.system->SetExecutable("initctl", Initctl);
        std::string words;
        while (words.size() + 2 <= limit)
            words += "a ";
        machine.system->Answer(Initctl, {"list"},
                               words + "\n" + blank + "\n" + fill("", " start/running", 'j') + "\n");
        const auto list = Data::Services(machine.factory).GetServices();
        ASSERT_TRUE(list);
        EXPECT_THAT(*list, ElementsAre(Info(std::string(limit - 14, 'j'), ServiceState::Running)));
    }
    {
        Machine machine;
        std::string almost;
        while (almost.size() + 7 <= limit)
            almost += "/rc.d/ ";
        machine.system->SetExecutable("service", Service);
        machine.system->Answer(Service, {"-e"}, blank + "\n" + almost + "\n" + fill("/etc/rc.d/", "") + "\n");
        const auto list = Data::Services(machine.factory).GetServices();
        ASSERT_TRUE(list);
        EXPECT_THAT(*list, ElementsAre(Info(std::string(limit - 10, 'n'), ServiceState::StartPending)));
    }
}
} // namespace
TEST(Services, ControlRunsEachBackEndsToolWithTheNameAsOneArgument)
{
    const struct
    {
        std::function<void(Machine&)> setUp;
        std::string expected;
    } cases[] = {
        {[](Machine& m) { m.WithSystemd(true); }, "/usr/bin/systemctl restart ssh"},
        {[](Machine& m) { m.WithSysv(); }, "/usr/sbin/service ssh restart"},
        {[](Machine& m) { m.WithBsd(); }, "/usr/sbin/service ssh restart"},
        {[](Machine& m) { m.system->SetExecutable("initctl", Initctl); }, "/sbin/initctl restart ssh"},
    };
    for (const auto& c : cases)
    {
        Machine machine;
        c.setUp(machine);
        Data::Services services(machine.factory);
        machine.system->ClearCalls();
        machine.system->SetUnansweredRun(::Test::ProcessRun{0, ""});
        EXPECT_TRUE(services.Control("ssh", "restart"));
        machine.system->SetUnansweredRun(::Test::ProcessRun{1, ""});
        EXPECT_FALSE(services.Control("ssh", "restart"));
        EXPECT_THAT(machine.system->Commands(), ElementsAre(c.expected, c.expected));
    }
    Machine none;
    Data::Services services(none.factory);
    EXPECT_FALSE(services.Control("ssh", "start"));
    EXPECT_THAT(none.system->Commands(), ::testing::IsEmpty());
}
