#include "util/PackageManager.h"

#include "tests/support/FakeUtilFactory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Sandbox.h"
#include "tests/support/Wait.h"
#include "util/ProcessGroups.h"
#include "util/UtilFactory.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <thread>

// Comparison and printing for the expectations below.
namespace Util
{
bool operator==(const Util::Package& a, const Util::Package& b)
{
    return a.name == b.name && a.version == b.version;
}

bool operator==(const Util::PackageUpdate& a, const Util::PackageUpdate& b)
{
    return a.name == b.name && a.version == b.version && a.severity == b.severity;
}

void PrintTo(const Util::Package& p, std::ostream* out)
{
    *out << p.name << " " << p.version;
}

void PrintTo(const Util::PackageUpdate& p, std::ostream* out)
{
    *out << p.name << " " << p.version << " severity " << static_cast<int>(p.severity);
}
} // namespace Util

namespace
{
using Util::Package;
using Util::PackageUpdate;
using Util::UpdateSeverity;

using Test::FakeSystem;
using Test::FakeUtilFactory;
using Test::ProcessRun;

// Canned runs are keyed by the command: the shell text, or the program and its
// arguments joined by single spaces.
void Answer(FakeSystem& system, const std::string& command, const ProcessRun& run)
{
    system.AnswerSequence(command, {run});
}

void AnswerFixture(FakeSystem& system, const std::string& command, const std::string& fixture,
                   int exitCode = 0)
{
    Answer(system, command, {exitCode, Test::ReadFixture("util/packages/" + fixture)});
}

std::shared_ptr<FakeSystem> SystemWith(const std::map<std::string, std::string>& executables)
{
    auto system = std::make_shared<FakeSystem>();
    for (const auto& [name, path] : executables)
        system->SetExecutable(name, path);
    return system;
}

// Systems with one tool each, as FindExecutable answers on them.
std::shared_ptr<FakeSystem> AptSystem()
{
    return SystemWith({{"apt", "/usr/bin/apt"}, {"dpkg", "/usr/bin/dpkg"}});
}

std::shared_ptr<FakeSystem> ToolSystem(const std::string& name, const std::string& path)
{
    auto system = SystemWith({{name, path}});
    if (name == "pkg")
        Answer(*system, "/usr/sbin/pkg --version", {0, "1.21.3\n"});
    return system;
}

TEST(PackageManagerTest, DetectionPicksTheFirstUsableTool)
{
    struct Case
    {
        std::string name;
        std::map<std::string, std::string> executables;
        std::optional<ProcessRun> pkgVersion;
        std::string expectedInstall; // empty: no tool at all
        Util::ProcessEnvironment expectedEnvironment = {};
    };
    const Util::ProcessEnvironment assumeYes = {{"ASSUME_ALWAYS_YES", "YES"}};
    const std::vector<Case> cases = {
        {"apt with dpkg",
         {{"apt", "/usr/bin/apt"}, {"dpkg", "/usr/bin/dpkg"}, {"dnf", "/usr/bin/dnf"}},
         std::nullopt,
         "/usr/bin/apt install -y dmidecode"},
        {"apt without dpkg goes on to dnf",
         {{"apt", "/usr/bin/apt"}, {"dnf", "/usr/bin/dnf"}},
         std::nullopt,
         "/usr/bin/dnf -y install dmidecode"},
        {"dnf before yum",
         {{"yum", "/usr/bin/yum"}, {"dnf", "/usr/bin/dnf"}},
         std::nullopt,
         "/usr/bin/dnf -y install dmidecode"},
        {"yum",
         {{"yum", "/usr/bin/yum"}, {"zypper", "/usr/bin/zypper"}},
         std::nullopt,
         "/usr/bin/yum -y install dmidecode"},
        {"zypper",
         {{"zypper", "/usr/bin/zypper"}, {"pacman", "/usr/bin/pacman"}},
         std::nullopt,
         "/usr/bin/zypper -n install dmidecode"},
        {"pacman",
         {{"pacman", "/usr/bin/pacman"}, {"slackpkg", "/usr/sbin/slackpkg"}},
         std::nullopt,
         "/usr/bin/pacman -S --noconfirm dmidecode"},
        {"slackpkg",
         {{"slackpkg", "/usr/sbin/slackpkg"}, {"pkg", "/usr/sbin/pkg"}},
         std::nullopt,
         "yes | '/usr/sbin/slackpkg' install 'dmidecode'"},
        {"pkg that answers",
         {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
         ProcessRun{0, "1.21.3\n"},
         "/usr/sbin/pkg install dmidecode",
         assumeYes},
        {"pkg that fails",
         {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
         ProcessRun{1, "1.21.3\n"},
         "/usr/sbin/pkg-static install dmidecode",
         assumeYes},
        {"pkg that prints nothing",
         {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
         ProcessRun{0, ""},
         "/usr/sbin/pkg-static install dmidecode",
         assumeYes},
        {"pkg that fails without pkg-static", {{"pkg", "/usr/sbin/pkg"}}, ProcessRun{1, ""}, ""},
        {"pkg-static alone is not enough", {{"pkg-static", "/usr/sbin/pkg-static"}}, std::nullopt, ""},
        {"no tool", {}, std::nullopt, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto system = SystemWith(c.executables);
        if (c.pkgVersion)
            Answer(*system, "/usr/sbin/pkg --version", *c.pkgVersion);
        if (!c.expectedInstall.empty())
            Answer(*system, c.expectedInstall, {0, ""});
        const Util::PackageManager manager(FakeUtilFactory{system});
        const auto callsAfterDetection = system->Commands().size();

        EXPECT_EQ(manager.InstallPackage("dmidecode"), !c.expectedInstall.empty());
        if (c.expectedInstall.empty())
        {
            EXPECT_EQ(system->Commands().size(), callsAfterDetection);
            EXPECT_FALSE(manager.GetInstalledPackages());
            EXPECT_FALSE(manager.GetAvailableUpdates());
            EXPECT_FALSE(manager.IsRebootRequired());
        }
        else
        {
            ASSERT_EQ(system->Commands().size(), callsAfterDetection + 1);
            EXPECT_EQ(system->Commands().back(), c.expectedInstall);
            EXPECT_EQ(system->Calls().back().environment, c.expectedEnvironment);
        }
    }
}

TEST(PackageManagerTest, InstallRefusesNamesThatAreNotPlainPackageNames)
{
    struct Case
    {
        std::string name;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"dmidecode", true}, {"libstdc++6", true},   {"python3.11", true},   {"Foo_bar-2", true},
        {"", false},         {"-y", false},          {"--reinstall", false}, {".hidden", false},
        {"a b", false},      {"bash;reboot", false}, {"$(reboot)", false},   {"x'y", false},
        {"name\n", false},   {"caf\xc3\xa9", false}, {"a/b", false},
    };
    for (const auto& tool : {"apt", "slackpkg"})
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE(std::string(tool) + ": " + c.name);
            auto system =
                std::string(tool) == "apt" ? AptSystem() : ToolSystem("slackpkg", "/usr/sbin/slackpkg");
            Answer(*system, "/usr/bin/apt install -y " + c.name, {0, ""});
            Answer(*system, "yes | '/usr/sbin/slackpkg' install '" + c.name + "'", {0, ""});
            const Util::PackageManager manager(FakeUtilFactory{system});
            const auto callsAfterDetection = system->Commands().size();
            ::Test::LogCapture log;

            EXPECT_EQ(manager.InstallPackage(c.name), c.valid);
            EXPECT_EQ(system->Commands().size(), callsAfterDetection + (c.valid ? 1 : 0));
            EXPECT_EQ(log.Messages(boost::log::trivial::warning).size(), c.valid ? 0u : 1u);
        }
    }
}

TEST(PackageManagerTest, InstallFailsWhenTheToolFails)
{
    auto system = AptSystem();
    Answer(*system, "/usr/bin/apt install -y nosuchpackage",
           {100, "E: Unable to locate package nosuchpackage\n"});
    const Util::PackageManager manager(FakeUtilFactory{system});
    EXPECT_FALSE(manager.InstallPackage("nosuchpackage"));
    EXPECT_FALSE(manager.InstallPackage("notcanned")); // did not start
}

TEST(PackageManagerTest, InstalledPackagesFromEveryTool)
{
    struct Case
    {
        std::string name;
        std::shared_ptr<FakeSystem> system;
        std::vector<Package> expected;
    };
    auto apt = AptSystem();
    AnswerFixture(*apt, "/usr/bin/apt list --installed", "apt-list-installed.txt");
    // When apt cannot list, dpkg's table is read, in lower case.
    auto dpkg = AptSystem();
    AnswerFixture(*dpkg, "/usr/bin/apt list --installed", "apt-list-installed.txt", 100);
    AnswerFixture(*dpkg, "/usr/bin/dpkg --list", "dpkg-list.txt");
    auto dnf = ToolSystem("dnf", "/usr/bin/dnf");
    AnswerFixture(*dnf, "/usr/bin/dnf list installed", "dnf-list-installed.txt");
    auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
    AnswerFixture(*zypper, "/usr/bin/zypper packages --installed-only", "zypper-packages-installed.txt");
    auto pacman = ToolSystem("pacman", "/usr/bin/pacman");
    AnswerFixture(*pacman, "/usr/bin/pacman -Q", "pacman-q.txt");
    auto slackpkg = ToolSystem("slackpkg", "/usr/sbin/slackpkg");
    for (const auto& name : {"bash-5.2.015-x86_64-1", "aaa_glibc-solibs-2.37-x86_64-2", "not-a-package"})
        slackpkg->AddFile(std::string("/var/log/packages/") + name,
                          "PACKAGE NAME: " + std::string(name) + "\n");
    auto pkg = ToolSystem("pkg", "/usr/sbin/pkg");
    AnswerFixture(*pkg, "/usr/sbin/pkg info", "pkg-info.txt");

    const std::vector<Case> cases = {
        {"apt",
         apt,
         {{"adduser", "3.134"},
          {"bash", "5.2.15-2+b2"},
          {"libc6", "2.36-9+deb12u4"},
          {"zlib1g", "1:1.2.13.dfsg-1"}}},
        {"dpkg", dpkg, {{"adduser", "3.134"}, {"bash", "5.2.15-2+b2"}, {"libc6:amd64", "2.36-9+deb12u4"}}},
        {"dnf",
         dnf,
         {{"bash", "5.1.8-9.el9"},
          {"kernel-core", "5.14.0-362.8.1.el9_3"},
          {"openssl", "1:3.0.7-27.el9"},
          {"python3.11", "3.11.5-1.el9_3"}}},
        {"zypper", zypper, {{"bash", "5.2.15-1.1"}, {"libzypp", "17.31.15-1.1"}}},
        {"pacman",
         pacman,
         {{"bash", "5.2.026-2"}, {"glibc", "2.39-2"}, {"linux", "6.8.9.arch1-2"}, {"python", "3.12.3-1"}}},
        {"slackpkg", slackpkg, {{"aaa_glibc-solibs", "2.37-x86_64-2"}, {"bash", "5.2.015-x86_64-1"}}},
        {"pkg",
         pkg,
         {{"bash", "5.2.26_1"}, {"curl", "8.7.1"}, {"py39-setuptools", "63.1.0_1"}, {"trailing", ""}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto installed = Util::PackageManager(FakeUtilFactory{c.system}).GetInstalledPackages();
        ASSERT_TRUE(installed);
        EXPECT_EQ(*installed, c.expected);
    }
}

TEST(PackageManagerTest, AvailableUpdatesWithSeverities)
{
    struct Case
    {
        std::string name;
        std::shared_ptr<FakeSystem> system;
        std::vector<PackageUpdate> expected;
    };
    auto apt = AptSystem();
    AnswerFixture(*apt, "/usr/bin/apt list --upgradable", "apt-list-upgradable.txt");
    auto simulated = AptSystem();
    AnswerFixture(*simulated, "/usr/bin/apt list --upgradable", "apt-list-upgradable.txt", 1);
    AnswerFixture(*simulated, "/usr/bin/apt --simulate upgrade", "apt-simulate-upgrade.txt");
    auto dnf = ToolSystem("dnf", "/usr/bin/dnf");
    AnswerFixture(*dnf, "/usr/bin/dnf check-update", "dnf-check-update.txt", 100);
    AnswerFixture(*dnf, "/usr/bin/dnf updateinfo list", "dnf-updateinfo-list.txt");
    // Without advisories every update stays unspecified.
    auto yum = ToolSystem("yum", "/usr/bin/yum");
    AnswerFixture(*yum, "/usr/bin/yum check-update", "dnf-check-update.txt", 100);
    AnswerFixture(*yum, "/usr/bin/yum updateinfo list", "dnf-updateinfo-list.txt", 1);
    auto noUpdates = ToolSystem("dnf", "/usr/bin/dnf");
    Answer(*noUpdates, "/usr/bin/dnf check-update", {0, "Last metadata expiration check: 0:01:00 ago.\n"});
    auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
    AnswerFixture(*zypper, "/usr/bin/zypper list-patches", "zypper-list-patches.txt");
    AnswerFixture(*zypper, "/usr/bin/zypper list-updates", "zypper-list-updates.txt");
    auto pacman = ToolSystem("pacman", "/usr/bin/pacman");
    AnswerFixture(*pacman, "/usr/bin/pacman -Qu", "pacman-qu.txt");
    auto pkg = ToolSystem("pkg", "/usr/sbin/pkg");
    AnswerFixture(*pkg, "/usr/sbin/pkg version -Rvl<", "pkg-version.txt");

    const auto U = UpdateSeverity::Unspecified;
    const auto L = UpdateSeverity::Low;
    const auto M = UpdateSeverity::Moderate;
    const auto I = UpdateSeverity::Important;
    const auto C = UpdateSeverity::Critical;
    const std::vector<Case> cases = {
        {"apt",
         apt,
         {{"bash", "5.2.15-2+deb12u1", I},
          {"curl", "7.88.1-10+deb12u16", L},
          {"libssl3", "3.0.17-1~deb12u3", I}}},
        {"apt simulation", simulated, {{"bash", "5.2.15-2+deb12u1", I}, {"curl", "7.88.1-10+deb12u16", L}}},
        {"dnf",
         dnf,
         {{"bash", "5.1.8-10.el9_4", M},
          {"grub2-tools", "1:2.06-80.el9", U},
          {"openssl", "1:3.0.7-28.el9_4", M},
          {"vim-minimal", "2:8.2.2637-21.el9", U}}},
        {"yum without advisories",
         yum,
         {{"bash", "5.1.8-10.el9_4", U},
          {"grub2-tools", "1:2.06-80.el9", U},
          {"openssl", "1:3.0.7-28.el9_4", U},
          {"vim-minimal", "2:8.2.2637-21.el9", U}}},
        {"dnf without updates", noUpdates, {}},
        {"zypper",
         zypper,
         {{"bash", "5.2.15-150500.1.2", L},
          {"openSUSE-SLE-15.5-2024-1", "", I},
          {"openSUSE-SLE-15.5-2024-2", "", L},
          {"openSUSE-SLE-15.5-2024-3", "", C},
          {"openSUSE-SLE-15.5-2024-4", "", U},
          {"openssl-3", "3.0.8-150500.5.8", L}}},
        {"pacman", pacman, {{"bash", "5.2.032-1", U}, {"linux", "6.9.1.arch1-1", U}}},
        {"pkg", pkg, {{"bash", "5.2.26_2", U}, {"curl", "8.8.0", U}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto updates = Util::PackageManager(FakeUtilFactory{c.system}).GetAvailableUpdates();
        ASSERT_TRUE(updates);
        EXPECT_EQ(*updates, c.expected);
    }
}

TEST(PackageManagerTest, ListingsThatCannotBeObtainedHaveNoValue)
{
    struct Case
    {
        std::string name;
        std::shared_ptr<FakeSystem> system;
        bool installedHasValue;
        bool updatesHaveValue;
    };
    auto aptBoth = AptSystem(); // apt and dpkg both fail to start
    auto dnfError = ToolSystem("dnf", "/usr/bin/dnf");
    Answer(*dnfError, "/usr/bin/dnf check-update", {1, "Error: Failed to download metadata for repo\n"});
    Answer(*dnfError, "/usr/bin/dnf list installed", {1, "Error: rpmdb open failed\n"});
    auto zypperNoUpdates = ToolSystem("zypper", "/usr/bin/zypper");
    AnswerFixture(*zypperNoUpdates, "/usr/bin/zypper list-patches", "zypper-list-patches.txt");
    AnswerFixture(*zypperNoUpdates, "/usr/bin/zypper list-updates", "zypper-list-updates.txt", 4);
    auto slackEmpty = ToolSystem("slackpkg", "/usr/sbin/slackpkg");
    slackEmpty->AddDirectory("/var/log/packages");
    auto slackMissing = ToolSystem("slackpkg", "/usr/sbin/slackpkg");
    const std::vector<Case> cases = {
        {"apt and dpkg do not start", aptBoth, false, false},
        {"dnf errors", dnfError, false, false},
        {"zypper list-updates fails", zypperNoUpdates, false, false},
        {"slackpkg with an empty package folder", slackEmpty, false, false},
        {"slackpkg without a package folder", slackMissing, false, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const Util::PackageManager manager(FakeUtilFactory{c.system});
        EXPECT_EQ(manager.GetInstalledPackages().has_value(), c.installedHasValue);
        EXPECT_EQ(manager.GetAvailableUpdates().has_value(), c.updatesHaveValue);
    }
}

TEST(PackageManagerTest, OutputInUnexpectedShapesGivesAnEmptyListAndNoCrash)
{
    const std::vector<std::pair<std::string, std::string>> outputs = {
        {"empty", ""},
        {"only line ends", "\n\n\r\n"},
        {"binary", std::string("\0\xff\xfe/\x01 \x80\n\x1b[0m", 12)},
        {"one huge line", std::string(2000000, 'a') + "/b 1 \n"},
        {"huge line of separators", std::string(1000000, '|') + "\n"},
        {"an error message", "E: Could not open lock file /var/lib/dpkg/lock-frontend\n"},
    };
    for (const auto& [name, output] : outputs)
    {
        SCOPED_TRACE(name);
        auto apt = AptSystem();
        Answer(*apt, "/usr/bin/apt list --installed", {0, output});
        auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
        Answer(*zypper, "/usr/bin/zypper packages --installed-only", {0, output});
        auto pkg = ToolSystem("pkg", "/usr/sbin/pkg");
        Answer(*pkg, "/usr/sbin/pkg info", {0, output});
        for (const auto& system : {apt, zypper, pkg})
        {
            const auto installed = Util::PackageManager(FakeUtilFactory{system}).GetInstalledPackages();
            ASSERT_TRUE(installed);
            EXPECT_TRUE(installed->empty());
        }
    }
}

TEST(PackageManagerTest, RebootRequired)
{
    struct Case
    {
        std::string name;
        std::shared_ptr<FakeSystem> system;
        std::optional<bool> expected;
    };
    auto aptMarker = AptSystem();
    aptMarker->AddFile("/var/run/reboot-required", "*** System restart required ***\n");
    auto zypperMarker = ToolSystem("zypper", "/usr/bin/zypper");
    zypperMarker->AddFile("/boot/do_purge_kernels", "");
    const auto dnf = [](std::optional<int> exitCode)
    {
        auto system = ToolSystem("dnf", "/usr/bin/dnf");
        if (exitCode)
            Answer(*system, "/usr/bin/dnf needs-restarting -r", {*exitCode, "Reboot is required\n"});
        return system;
    };
    const auto pacman = [](std::optional<ProcessRun> query, std::optional<ProcessRun> uname)
    {
        auto system = ToolSystem("pacman", "/usr/bin/pacman");
        if (query)
            Answer(*system, "/usr/bin/pacman -Q linux", *query);
        if (uname)
            Answer(*system, "uname -r", *uname);
        return system;
    };
    const auto pkg = [](std::optional<ProcessRun> installed, std::optional<ProcessRun> running)
    {
        auto system = ToolSystem("pkg", "/usr/sbin/pkg");
        if (installed)
            Answer(*system, "freebsd-version -k", *installed);
        if (running)
            Answer(*system, "uname -r", *running);
        return system;
    };
    const ProcessRun linux{0, "linux 6.8.9.arch1-2\n"};
    const std::vector<Case> cases = {
        {"apt marker present", aptMarker, true},
        {"apt marker absent", AptSystem(), false},
        {"zypper marker present", zypperMarker, true},
        {"zypper marker absent", ToolSystem("zypper", "/usr/bin/zypper"), false},
        {"dnf says reboot", dnf(1), true},
        {"dnf says no reboot", dnf(0), false},
        {"dnf fails otherwise", dnf(2), std::nullopt},
        {"dnf does not start", dnf(std::nullopt), std::nullopt},
        {"pacman running kernel is installed", pacman(linux, ProcessRun{0, "6.8.9-arch1-2\n"}), false},
        {"pacman newer kernel installed", pacman(linux, ProcessRun{0, "6.8.7-arch1-1\n"}), true},
        {"pacman without linux",
         pacman(ProcessRun{1, "error: package 'linux' was not found\n"}, ProcessRun{0, "6.8.9-arch1-2\n"}),
         std::nullopt},
        {"pacman uname fails", pacman(linux, ProcessRun{1, ""}), std::nullopt},
        {"pacman uname prints nothing", pacman(linux, ProcessRun{0, " \n"}), std::nullopt},
        {"pkg same kernel", pkg(ProcessRun{0, "14.0-RELEASE-p6\n"}, ProcessRun{0, "14.0-release-p6"}), false},
        {"pkg newer kernel", pkg(ProcessRun{0, "14.0-RELEASE-p6\n"}, ProcessRun{0, "14.0-RELEASE-p5\n"}),
         true},
        {"pkg freebsd-version fails", pkg(ProcessRun{1, ""}, ProcessRun{0, "14.0-RELEASE-p5\n"}),
         std::nullopt},
        {"pkg uname missing", pkg(ProcessRun{0, "14.0-RELEASE-p6\n"}, std::nullopt), std::nullopt},
        {"slackpkg cannot tell", ToolSystem("slackpkg", "/usr/sbin/slackpkg"), std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Util::PackageManager(FakeUtilFactory{c.system}).IsRebootRequired(), c.expected);
    }
}

TEST(PackageManagerTest, FailedRunsAreLogged)
{
    auto system = ToolSystem("dnf", "/usr/bin/dnf");
    Answer(*system, "/usr/bin/dnf check-update", {1, "Error: Failed to download metadata\n"});
    const Util::PackageManager manager(FakeUtilFactory{system});
    ::Test::LogCapture log;
    EXPECT_FALSE(manager.GetAvailableUpdates());
    EXPECT_FALSE(manager.GetInstalledPackages());
    const auto warnings = log.Messages(boost::log::trivial::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Failed to run package tool: /usr/bin/dnf check-update exited with 1");
    EXPECT_EQ(warnings[1], "Failed to run package tool: /usr/bin/dnf list installed could not be started");
}

// An install is the agent's work: its stop ends the install, whatever the
// tool, instead of leaving it to hold the host's package manager beside a
// stopped agent, and the install fails. What may be left unfinished is said
// with what finishes it.
TEST(PackageManagerTest, TheStopEndsAnInstallUnderWay)
{
    struct Case
    {
        std::string tool;
        std::vector<std::string> alsoOnPath;
        std::string finishing; // what the warning says to run; "" for none
    };
    const std::vector<Case> cases = {
        // The program with arguments, its step for every state the stop leaves.
        {"apt", {"dpkg"}, "dpkg --configure -a && apt-get install --reinstall dmidecode"},
        {"pkg", {}, "<bin>/pkg install dmidecode"}, // with an environment of its own
        {"slackpkg", {"yes"}, ""},                  // through the shell
    };
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.tool);
        const ::Test::TempDir bin;
        const std::string marker = "100041";
        const auto pidFile = bin / "install.pid";
        // Answers a probe; an install waits as one would on a mirror out of reach.
        ::Test::WriteAll(bin / c.tool, "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.0; exit 0; }\n"
                                       "echo $$ > '" +
                                           pidFile.string() + "'\nexec /bin/sleep " + marker + "\n");
        std::filesystem::permissions(bin / c.tool, std::filesystem::perms(0755));
        for (const auto& other : c.alsoOnPath)
            std::filesystem::create_symlink(other == "yes" ? "/usr/bin/yes" : "/bin/true", bin / other);
        // Only these tools: the machine's own apt would be found first.
        ::setenv("PATH", bin.Path().c_str(), 1);
        const Util::UtilFactory factory;
        const Util::PackageManager manager(factory);
        ::Test::LogCapture log;
        std::atomic<int> installed{-1};
        std::thread install([&] { installed = manager.InstallPackage("dmidecode") ? 1 : 0; });
        const bool started =
            ::Test::WaitUntil([&] { return !::Test::ProcessesWith("sleep " + marker).empty(); });
        EXPECT_TRUE(started);
        Util::ProcessGroups::EndAll(std::chrono::milliseconds(200));
        EXPECT_TRUE(::Test::WaitUntil([&] { return installed != -1; }, std::chrono::seconds(20)))
            << "the install outlived the stop";
        for (const pid_t left : ::Test::ProcessesWith("sleep " + marker))
            ::kill(left, SIGKILL);
        install.join();
        EXPECT_EQ(installed, 0);
        const auto warnings = log.Messages(boost::log::trivial::warning);
        const std::string said =
            "The agent's stop ended the install of the package dmidecode; should it be left "
            "unfinished, run: ";
        std::string finishing = c.finishing;
        if (const auto at = finishing.find("<bin>"); at != std::string::npos)
            finishing.replace(at, 5, bin.Path().string());
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), said + finishing), c.finishing.empty() ? 0 : 1)
            << ::testing::PrintToString(warnings);
        // Once the stop has begun no install starts, and none is said to be ended.
        EXPECT_FALSE(manager.InstallPackage("dmidecode"));
        const auto after = log.Messages(boost::log::trivial::warning);
        EXPECT_EQ(std::count_if(after.begin(), after.end(),
                                [&](const std::string& line) { return line.rfind(said, 0) == 0; }),
                  c.finishing.empty() ? 0 : 1);
        Util::ProcessGroups::ResetForTests();
        ::setenv("PATH", path.c_str(), 1);
    }
}

// What an ended install left of the package is finished by dpkg's own step
// for that package alone, where that step can finish it, and by the install
// again where dpkg was cut short unpacking it; otherwise one error line says
// what finishes it.
TEST(PackageManagerTest, FinishesAnInterruptedInstallOfThePackageAlone)
{
    const std::string query = "/usr/bin/dpkg-query -W -f ${db:Status-Status} dmidecode";
    const std::string configure = "/usr/bin/dpkg --configure dmidecode";
    const std::string reinstall = "/usr/bin/apt install --reinstall -y dmidecode";
    struct Case
    {
        std::string label;
        std::optional<std::string> before; // dpkg's state; none: dpkg does not know the package
        std::string after;                 // the state once finished
        std::vector<std::string> runs;     // the steps, in their order
        bool finished;
        std::string error;
    };
    const std::string unfinished =
        "Could not finish the package dmidecode, which an install the agent's stop "
        "ended left ";
    const std::string repair = "; run: dpkg --configure -a && apt-get install --reinstall dmidecode";
    const std::vector<Case> cases = {
        {"installed", "installed", "", {}, true, ""},
        {"never installed", std::nullopt, "", {}, true, ""},
        {"removed, its configuration kept", "config-files", "", {}, true, ""},
        {"half-configured", "half-configured", "installed", {configure}, true, ""},
        {"unpacked", "unpacked", "installed", {configure}, true, ""},
        {"awaiting triggers", "triggers-awaited", "installed", {configure}, true, ""},
        {"its script fails again",
         "half-configured",
         "half-configured",
         {configure},
         false,
         unfinished + "half-configured" + repair},
        // dpkg's run takes in its journal, without which apt would not run.
        {"cut short while unpacking", "half-installed", "installed", {configure, reinstall}, true, ""},
        {"cut short, no package at hand",
         "half-installed",
         "half-installed",
         {configure, reinstall},
         false,
         unfinished + "half-installed" + repair},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto system = AptSystem();
        std::vector<ProcessRun> states = {c.before ? ProcessRun{0, *c.before} : ProcessRun{1, ""}};
        if (!c.runs.empty())
            states.push_back({0, c.after + "\n"});
        system->AnswerSequence(query, states);
        const bool reinstalls = c.runs.size() > 1;
        Answer(*system, configure, {c.after == "installed" && !reinstalls ? 0 : 1, ""});
        Answer(*system, reinstall, {c.after == "installed" ? 0 : 100, ""});
        const Util::PackageManager manager(FakeUtilFactory{system});
        ::Test::LogCapture log;
        EXPECT_EQ(manager.FinishInterruptedInstall("dmidecode"), c.finished);
        std::vector<std::string> steps;
        for (const auto& command : system->Commands())
            if (command != query)
                steps.push_back(command);
        EXPECT_EQ(steps, c.runs);
        const auto errors = log.Messages(boost::log::trivial::error);
        EXPECT_EQ(errors, c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
    }
    // Other tools have no such step; a name that is not one runs nothing.
    auto dnf = ToolSystem("dnf", "/usr/bin/dnf");
    EXPECT_TRUE(Util::PackageManager(FakeUtilFactory{dnf}).FinishInterruptedInstall("dmidecode"));
    EXPECT_TRUE(dnf->Commands().empty());
    auto apt = AptSystem();
    EXPECT_FALSE(Util::PackageManager(FakeUtilFactory{apt}).FinishInterruptedInstall("-a"));
    EXPECT_TRUE(apt->Commands().empty());
}

TEST(PackageManagerTest, ThisDebianMachineUsesAptAndHasBash)
{
    const Util::UtilFactory factory;
    const Util::PackageManager manager(factory);
    const auto installed = manager.GetInstalledPackages();
    ASSERT_TRUE(installed);
    const auto bash = std::find_if(installed->begin(), installed->end(),
                                   [](const Package& package) { return package.name == "bash"; });
    ASSERT_NE(bash, installed->end());
    EXPECT_FALSE(bash->version.empty());
    EXPECT_TRUE(std::is_sorted(installed->begin(), installed->end(),
                               [](const Package& a, const Package& b) { return a.name < b.name; }));
}

// Each listing's worst lines at the longest length read (the `pkg version`
// pattern needed minutes for such a line), beside a good line that fills it;
// the results are all that is checked.
TEST(PackageManagerTest, WorstLinesAtTheLineLimit)
{
    constexpr std::size_t limit = 4096;
    const auto fill = [](const std::string& head, const std::string& tail, char c = 'v')
    { return head + std::string(limit - head.size() - tail.size(), c) + tail; };
    const auto repeat = [](const std::string& unit)
    {
        std::string line;
        while (line.size() + unit.size() <= limit)
            line += unit;
        return line;
    };
    const std::string blank(limit, ' ');
    const std::string longVersion = fill("1.", "", '1').substr(0, limit - 32);
    struct Case
    {
        std::string name;
        std::string command;
        std::string output;
        bool updates;
        std::vector<PackageUpdate> expected;
        std::string tool = "";
        std::string path = "";
    };
    const auto U = UpdateSeverity::Unspecified;
    const std::vector<Case> cases = {
        {"apt list",
         "/usr/bin/apt list --installed",
         repeat("a/") + "\n" + fill("a/b ", "", 'c') + "\n" + fill("bash/stable ", " amd64") + "\n",
         false,
         {{"bash", std::string(limit - 18, 'v'), U}}},
        {"pacman -Q",
         "/usr/bin/pacman -Q",
         fill("a ", "-", 'x') + "\n" + repeat("a -") + "\n" + fill("bash 1-", "") + "\n",
         false,
         {{"bash", fill("bash 1-", "").substr(5), U}},
         "pacman",
         "/usr/bin/pacman"},
        {"pacman -Qu",
         "/usr/bin/pacman -Qu",
         repeat("a - ") + "\n" + repeat("->") + "\n" + fill("bash 1 -> ", "") + "\n",
         true,
         {{"bash", std::string(limit - 10, 'v'), U}},
         "pacman",
         "/usr/bin/pacman"},
        {"dnf list",
         "/usr/bin/dnf list installed",
         repeat(".a") + "\n" + repeat("a. ") + "\n" + "bash.x86_64 " + longVersion + " @baseos\n",
         false,
         {{"bash", longVersion, U}},
         "dnf",
         "/usr/bin/dnf"},
        {"zypper packages",
         "/usr/bin/zypper packages --installed-only",
         repeat("i |") + "\n" + repeat("| ") + "\n" + fill("i+ | repo | bash | ", " | x86_64") + "\n",
         false,
         {{"bash", std::string(limit - 28, 'v'), U}},
         "zypper",
         "/usr/bin/zypper"},
        {"pkg version",
         "/usr/sbin/pkg version -Rvl<",
         "a < " + repeat("x ").substr(4) + "\n" + blank + "\n" +
             fill("bash-5.2 < needs updating (remote has ", ")") + "\n",
         true,
         {{"bash", std::string(limit - 39, 'v'), U}},
         "pkg",
         "/usr/sbin/pkg"},
        {"pkg info",
         "/usr/sbin/pkg info",
         blank + "\n" + fill("bash-5.2 ", "", 'd') + "\n",
         false,
         {{"bash", "5.2", U}},
         "pkg",
         "/usr/sbin/pkg"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto system = c.tool.empty() ? AptSystem() : ToolSystem(c.tool, c.path);
        Answer(*system, c.command, {0, c.output});
        const Util::PackageManager manager(FakeUtilFactory{system});
        if (c.updates)
        {
            const auto updates = manager.GetAvailableUpdates();
            ASSERT_TRUE(updates);
            EXPECT_EQ(*updates, c.expected);
            continue;
        }
        const auto installed = manager.GetInstalledPackages();
        ASSERT_TRUE(installed);
        std::vector<PackageUpdate> got;
        for (const auto& package : *installed)
            got.push_back({package.name, package.version, U});
        EXPECT_EQ(got, c.expected);
    }
}
// The listings behind a first one that failed, and the update listings with
// their severities, each with its worst lines at the line limit.
TEST(PackageManagerTest, WorstLinesOfTheFallbackAndSeverityListings)
{
    constexpr std::size_t limit = 4096;
    const auto fill = [](const std::string& head, const std::string& tail, char c = 'v')
    { return head + std::string(limit - head.size() - tail.size(), c) + tail; };
    const auto repeat = [](const std::string& unit)
    {
        std::string line;
        while (line.size() + unit.size() <= limit)
            line += unit;
        return line;
    };
    const std::string blank(limit, ' ');
    const auto L = UpdateSeverity::Low;
    const auto I = UpdateSeverity::Important;

    auto dpkg = AptSystem();
    Answer(*dpkg, "/usr/bin/apt list --installed", {100, ""});
    Answer(*dpkg, "/usr/bin/dpkg --list",
           {0, fill("ii ", "", ' ') + "\n" + fill("ii a ", "", 'b') + "\n" + fill("ii  bash  ", " amd64") +
                   "\n"});
    const auto installed = Util::PackageManager(FakeUtilFactory{dpkg}).GetInstalledPackages();
    ASSERT_TRUE(installed);
    EXPECT_EQ(*installed, std::vector<Package>({{"bash", std::string(limit - 16, 'v')}}));

    struct Case
    {
        std::string name;
        std::shared_ptr<FakeSystem> system;
        std::vector<PackageUpdate> expected;
    };
    auto apt = AptSystem();
    Answer(*apt, "/usr/bin/apt list --upgradable",
           {0, repeat("a/") + "\n" + fill("a/b ", "", 'c') + "\n" +
                   fill("bash/bookworm-security ", " amd64") + "\n"});
    auto simulated = AptSystem();
    Answer(*simulated, "/usr/bin/apt list --upgradable", {1, ""});
    Answer(*simulated, "/usr/bin/apt --simulate upgrade",
           {0, repeat("Inst x ") + "\n" + fill("Inst x [1] (", "", '(') + "\n" +
                   fill("Inst bash [5.1] (", " Debian:12/stable [amd64])") + "\n"});
    auto dnf = ToolSystem("dnf", "/usr/bin/dnf");
    const std::string version = "5." + std::string(limit - 100, 'v');
    Answer(*dnf, "/usr/bin/dnf check-update",
           {100, repeat(".a") + "\n" + repeat("a. ") + "\n" + "bash.x86_64 " + version + " baseos\n"});
    Answer(*dnf, "/usr/bin/dnf updateinfo list",
           {0, blank + "\n" + repeat("a ") + "\n" + "RHSA-1 Important/Sec. bash-" + version + ".x86_64\n"});
    auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
    Answer(*zypper, "/usr/bin/zypper list-patches",
           {0, repeat("a |") + "\n" + blank + "\n" +
                   fill("Repo | SUSE-2024-1 | security | important | --- | needed | ", "", 's') + "\n"});
    const std::string updateLine = fill("v | Repo | bash | 5.1 | 5.", " | x86_64");
    Answer(*zypper, "/usr/bin/zypper list-updates", {0, repeat("| a ") + "\n" + updateLine + "\n"});
    const std::vector<Case> cases = {
        {"apt list", apt, {{"bash", std::string(limit - 29, 'v'), I}}},
        {"apt simulation", simulated, {{"bash", std::string(limit - 17 - 26, 'v'), L}}},
        {"dnf with advisories", dnf, {{"bash", version, I}}},
        {"zypper", zypper, {{"SUSE-2024-1", "", I}, {"bash", updateLine.substr(24, limit - 24 - 9), L}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto updates = Util::PackageManager(FakeUtilFactory{c.system}).GetAvailableUpdates();
        ASSERT_TRUE(updates);
        EXPECT_EQ(*updates, c.expected);
    }
}
} // namespace
