#include "util/PackageManager.h"

#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"
#include "util/FileSystem.h"
#include "util/IFileDownloader.h"
#include "util/ISystemApiWrapper.h"
#include "util/ITimer.h"
#include "util/IUtilFactory.h"
#include "util/ProcessFactory.h"

#include <gtest/gtest.h>
#include <map>
#include <set>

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
namespace fs = std::filesystem;
using Util::Package;
using Util::PackageUpdate;
using Util::UpdateSeverity;

std::string Fixture(const std::string& name)
{
    return ::Test::ReadAll(::Test::SourceDir() / "tests/fixtures/util/packages" / name);
}

// What the fake system holds: programs on the search path, canned runs keyed by
// their command text, files, and the runs asked for.
struct FakeSystem
{
    struct Run
    {
        int exitCode;
        std::string output;
    };
    std::map<std::string, std::string> executables;
    std::map<std::string, Run> runs;
    std::set<std::string> files;
    std::map<std::string, std::vector<fs::path>> folders;
    std::vector<std::string> calls;

    void Answer(const std::string& command, const std::string& fixture, int exitCode = 0)
    {
        runs[command] = {exitCode, Fixture(fixture)};
    }
};

class FakeProcess : public Util::IProcess
{
  public:
    explicit FakeProcess(FakeSystem::Run run) : m_run(std::move(run)) {}
    bool Succeeded() const override { return m_run.exitCode == 0; }
    int GetExitCode() const override { return m_run.exitCode; }
    std::string GetOutput() const override { return m_run.output; }

  private:
    FakeSystem::Run m_run;
};

// A command without a canned run does not start.
class FakeProcessFactory : public Util::IProcessFactory
{
  public:
    explicit FakeProcessFactory(std::shared_ptr<FakeSystem> system) : m_system(std::move(system)) {}

    std::unique_ptr<Util::IProcess> CreateShellProcess(const std::string& command) const override
    {
        return Start("sh -c " + command);
    }
    std::unique_ptr<Util::IProcess> CreateProcess(const std::string& executable,
                                                  const std::vector<std::string>& arguments) const override
    {
        return Start(Join(executable, arguments));
    }
    std::unique_ptr<Util::IProcess> CreateShellProcessInDirectory(const std::string&,
                                                                  const std::string&) const override
    {
        return nullptr;
    }
    std::unique_ptr<Util::IProcess> CreateProcessInDirectory(const std::string&,
                                                             const std::vector<std::string>&,
                                                             const std::string&) const override
    {
        return nullptr;
    }
    std::unique_ptr<Util::IProcess>
    CreateShellProcessWithEnvironment(const std::string&, const Util::ProcessEnvironment&,
                                      Util::ProcessStartCallback) const override
    {
        return nullptr;
    }
    std::unique_ptr<Util::IProcess> CreateProcessWithEnvironment(const std::string& executable,
                                                                 const std::vector<std::string>& arguments,
                                                                 const Util::ProcessEnvironment& environment,
                                                                 Util::ProcessStartCallback) const override
    {
        std::string prefix;
        for (const auto& [name, value] : environment)
            prefix += name + "=" + value + " ";
        return Start(prefix + Join(executable, arguments));
    }
    std::optional<std::string> FindExecutable(const std::string& name) const override
    {
        const auto found = m_system->executables.find(name);
        return found != m_system->executables.end() ? std::optional<std::string>(found->second)
                                                    : std::nullopt;
    }
    bool RunDetached(const std::string&, const std::vector<std::string>&) const override { return false; }

  private:
    static std::string Join(const std::string& executable, const std::vector<std::string>& arguments)
    {
        std::string text = executable;
        for (const auto& argument : arguments)
            text += " " + argument;
        return text;
    }

    std::unique_ptr<Util::IProcess> Start(const std::string& command) const
    {
        m_system->calls.push_back(command);
        const auto found = m_system->runs.find(command);
        if (found == m_system->runs.end())
            return nullptr;
        return std::make_unique<FakeProcess>(found->second);
    }

    std::shared_ptr<FakeSystem> m_system;
};

class FakeFileSystem : public Util::IFileSystem
{
  public:
    explicit FakeFileSystem(std::shared_ptr<FakeSystem> system) : m_system(std::move(system)) {}

    bool Exists(const fs::path& path) const noexcept override
    {
        return m_system->files.count(path.string()) > 0;
    }
    std::optional<std::vector<fs::path>> ListDirectory(const fs::path& path) const noexcept override
    {
        const auto found = m_system->folders.find(path.string());
        return found != m_system->folders.end() ? std::optional(found->second) : std::nullopt;
    }

    bool Copy(const fs::path&, const fs::path&) const noexcept override { return false; }
    bool Move(const fs::path&, const fs::path&) const noexcept override { return false; }
    bool Remove(const fs::path&, bool) const noexcept override { return false; }
    bool CreateDirectory(const fs::path&) const noexcept override { return false; }
    bool CreateParentDirectories(const fs::path&) const noexcept override { return false; }
    std::optional<std::string> ReadFile(const fs::path&) const noexcept override { return std::nullopt; }
    bool WriteFile(const fs::path&, const std::string&) const noexcept override { return false; }
    std::optional<std::chrono::system_clock::time_point>
    GetChangeTime(const fs::path&) const noexcept override
    {
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point>
    GetModificationTime(const fs::path&) const noexcept override
    {
        return std::nullopt;
    }
    std::optional<std::chrono::system_clock::time_point>
    GetAccessTime(const fs::path&) const noexcept override
    {
        return std::nullopt;
    }
    bool DecompressFile(const fs::path&, const fs::path&) const noexcept override { return false; }
    bool CompressFile(Util::ArchiveFormat, const fs::path&, const fs::path&) const noexcept override
    {
        return false;
    }

  private:
    std::shared_ptr<FakeSystem> m_system;
};

class FakeUtilFactory : public Util::IUtilFactory
{
  public:
    explicit FakeUtilFactory(std::shared_ptr<FakeSystem> system) : m_system(std::move(system)) {}

    std::unique_ptr<Util::IFileDownloader> CreateFileDownloader() const override { return nullptr; }
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() const override
    {
        return std::make_unique<FakeFileSystem>(m_system);
    }
    std::unique_ptr<Util::IPackageManager> CreatePackageManager() const override
    {
        return std::make_unique<Util::PackageManager>(*this);
    }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override
    {
        return std::make_unique<FakeProcessFactory>(m_system);
    }
    std::unique_ptr<Util::ISystemApiWrapper> CreateSystemApiWrapper() const override { return nullptr; }
    std::unique_ptr<Util::ITimer> CreateTimer() const override { return nullptr; }

  private:
    std::shared_ptr<FakeSystem> m_system;
};

// The real process runner and file system, for the test on this machine.
class HostUtilFactory : public FakeUtilFactory
{
  public:
    HostUtilFactory() : FakeUtilFactory(nullptr) {}
    std::unique_ptr<Util::IFileSystem> CreateFileSystem() const override
    {
        return std::make_unique<Util::FileSystem>();
    }
    std::unique_ptr<Util::IProcessFactory> CreateProcessFactory() const override
    {
        return std::make_unique<Util::ProcessFactory>();
    }
};

// Systems with one tool each, as FindExecutable answers on them.
std::shared_ptr<FakeSystem> AptSystem()
{
    auto system = std::make_shared<FakeSystem>();
    system->executables = {{"apt", "/usr/bin/apt"}, {"dpkg", "/usr/bin/dpkg"}};
    return system;
}

std::shared_ptr<FakeSystem> ToolSystem(const std::string& name, const std::string& path)
{
    auto system = std::make_shared<FakeSystem>();
    system->executables = {{name, path}};
    if (name == "pkg")
        system->runs["/usr/sbin/pkg --version"] = {0, "1.21.3\n"};
    return system;
}

TEST(PackageManagerTest, DetectionPicksTheFirstUsableTool)
{
    struct Case
    {
        std::string name;
        std::map<std::string, std::string> executables;
        std::optional<FakeSystem::Run> pkgVersion;
        std::string expectedInstall; // empty: no tool at all
    };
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
         "sh -c yes | '/usr/sbin/slackpkg' install 'dmidecode'"},
        {"pkg that answers",
         {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
         FakeSystem::Run{0, "1.21.3\n"},
         "ASSUME_ALWAYS_YES=YES /usr/sbin/pkg install dmidecode"},
        {"pkg that fails",
         {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
         FakeSystem::Run{1, "1.21.3\n"},
         "ASSUME_ALWAYS_YES=YES /usr/sbin/pkg-static install dmidecode"},
        {"pkg that prints nothing",
         {{"pkg", "/usr/sbin/pkg"}, {"pkg-static", "/usr/sbin/pkg-static"}},
         FakeSystem::Run{0, ""},
         "ASSUME_ALWAYS_YES=YES /usr/sbin/pkg-static install dmidecode"},
        {"pkg that fails without pkg-static", {{"pkg", "/usr/sbin/pkg"}}, FakeSystem::Run{1, ""}, ""},
        {"pkg-static alone is not enough", {{"pkg-static", "/usr/sbin/pkg-static"}}, std::nullopt, ""},
        {"no tool", {}, std::nullopt, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto system = std::make_shared<FakeSystem>();
        system->executables = c.executables;
        if (c.pkgVersion)
            system->runs["/usr/sbin/pkg --version"] = *c.pkgVersion;
        if (!c.expectedInstall.empty())
            system->runs[c.expectedInstall] = {0, ""};
        const Util::PackageManager manager(FakeUtilFactory{system});
        const auto callsAfterDetection = system->calls.size();

        EXPECT_EQ(manager.InstallPackage("dmidecode"), !c.expectedInstall.empty());
        if (c.expectedInstall.empty())
        {
            EXPECT_EQ(system->calls.size(), callsAfterDetection);
            EXPECT_FALSE(manager.GetInstalledPackages());
            EXPECT_FALSE(manager.GetAvailableUpdates());
            EXPECT_FALSE(manager.IsRebootRequired());
        }
        else
        {
            ASSERT_EQ(system->calls.size(), callsAfterDetection + 1);
            EXPECT_EQ(system->calls.back(), c.expectedInstall);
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
            system->runs["/usr/bin/apt install -y " + c.name] = {0, ""};
            system->runs["sh -c yes | '/usr/sbin/slackpkg' install '" + c.name + "'"] = {0, ""};
            const Util::PackageManager manager(FakeUtilFactory{system});
            const auto callsAfterDetection = system->calls.size();
            ::Test::LogCapture log;

            EXPECT_EQ(manager.InstallPackage(c.name), c.valid);
            EXPECT_EQ(system->calls.size(), callsAfterDetection + (c.valid ? 1 : 0));
            EXPECT_EQ(log.Messages(boost::log::trivial::warning).size(), c.valid ? 0u : 1u);
        }
    }
}

TEST(PackageManagerTest, InstallFailsWhenTheToolFails)
{
    auto system = AptSystem();
    system->runs["/usr/bin/apt install -y nosuchpackage"] = {100,
                                                             "E: Unable to locate package nosuchpackage\n"};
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
    apt->Answer("/usr/bin/apt list --installed", "apt-list-installed.txt");
    // When apt cannot list, dpkg's table is read, in lower case.
    auto dpkg = AptSystem();
    dpkg->Answer("/usr/bin/apt list --installed", "apt-list-installed.txt", 100);
    dpkg->Answer("/usr/bin/dpkg --list", "dpkg-list.txt");
    auto dnf = ToolSystem("dnf", "/usr/bin/dnf");
    dnf->Answer("/usr/bin/dnf list installed", "dnf-list-installed.txt");
    auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
    zypper->Answer("/usr/bin/zypper packages --installed-only", "zypper-packages-installed.txt");
    auto pacman = ToolSystem("pacman", "/usr/bin/pacman");
    pacman->Answer("/usr/bin/pacman -Q", "pacman-q.txt");
    auto slackpkg = ToolSystem("slackpkg", "/usr/sbin/slackpkg");
    slackpkg->folders["/var/log/packages"] = {"/var/log/packages/bash-5.2.015-x86_64-1",
                                              "/var/log/packages/aaa_glibc-solibs-2.37-x86_64-2",
                                              "/var/log/packages/not-a-package"};
    auto pkg = ToolSystem("pkg", "/usr/sbin/pkg");
    pkg->Answer("/usr/sbin/pkg info", "pkg-info.txt");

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
    apt->Answer("/usr/bin/apt list --upgradable", "apt-list-upgradable.txt");
    auto simulated = AptSystem();
    simulated->Answer("/usr/bin/apt list --upgradable", "apt-list-upgradable.txt", 1);
    simulated->Answer("/usr/bin/apt --simulate upgrade", "apt-simulate-upgrade.txt");
    auto dnf = ToolSystem("dnf", "/usr/bin/dnf");
    dnf->Answer("/usr/bin/dnf check-update", "dnf-check-update.txt", 100);
    dnf->Answer("/usr/bin/dnf updateinfo list", "dnf-updateinfo-list.txt");
    // Without advisories every update stays unspecified.
    auto yum = ToolSystem("yum", "/usr/bin/yum");
    yum->Answer("/usr/bin/yum check-update", "dnf-check-update.txt", 100);
    yum->Answer("/usr/bin/yum updateinfo list", "dnf-updateinfo-list.txt", 1);
    auto noUpdates = ToolSystem("dnf", "/usr/bin/dnf");
    noUpdates->runs["/usr/bin/dnf check-update"] = {0, "Last metadata expiration check: 0:01:00 ago.\n"};
    auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
    zypper->Answer("/usr/bin/zypper list-patches", "zypper-list-patches.txt");
    zypper->Answer("/usr/bin/zypper list-updates", "zypper-list-updates.txt");
    auto pacman = ToolSystem("pacman", "/usr/bin/pacman");
    pacman->Answer("/usr/bin/pacman -Qu", "pacman-qu.txt");
    auto pkg = ToolSystem("pkg", "/usr/sbin/pkg");
    pkg->Answer("/usr/sbin/pkg version -Rvl<", "pkg-version.txt");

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
    dnfError->runs["/usr/bin/dnf check-update"] = {1, "Error: Failed to download metadata for repo\n"};
    dnfError->runs["/usr/bin/dnf list installed"] = {1, "Error: rpmdb open failed\n"};
    auto zypperNoUpdates = ToolSystem("zypper", "/usr/bin/zypper");
    zypperNoUpdates->Answer("/usr/bin/zypper list-patches", "zypper-list-patches.txt");
    zypperNoUpdates->Answer("/usr/bin/zypper list-updates", "zypper-list-updates.txt", 4);
    auto slackEmpty = ToolSystem("slackpkg", "/usr/sbin/slackpkg");
    slackEmpty->folders["/var/log/packages"] = {};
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
        apt->runs["/usr/bin/apt list --installed"] = {0, output};
        auto zypper = ToolSystem("zypper", "/usr/bin/zypper");
        zypper->runs["/usr/bin/zypper packages --installed-only"] = {0, output};
        auto pkg = ToolSystem("pkg", "/usr/sbin/pkg");
        pkg->runs["/usr/sbin/pkg info"] = {0, output};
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
    aptMarker->files.insert("/var/run/reboot-required");
    auto zypperMarker = ToolSystem("zypper", "/usr/bin/zypper");
    zypperMarker->files.insert("/boot/do_purge_kernels");
    const auto dnf = [](std::optional<int> exitCode)
    {
        auto system = ToolSystem("dnf", "/usr/bin/dnf");
        if (exitCode)
            system->runs["/usr/bin/dnf needs-restarting -r"] = {*exitCode, "Reboot is required\n"};
        return system;
    };
    const auto pacman = [](std::optional<FakeSystem::Run> query, std::optional<FakeSystem::Run> uname)
    {
        auto system = ToolSystem("pacman", "/usr/bin/pacman");
        if (query)
            system->runs["/usr/bin/pacman -Q linux"] = *query;
        if (uname)
            system->runs["sh -c uname -r"] = *uname;
        return system;
    };
    const auto pkg = [](std::optional<FakeSystem::Run> installed, std::optional<FakeSystem::Run> running)
    {
        auto system = ToolSystem("pkg", "/usr/sbin/pkg");
        if (installed)
            system->runs["sh -c freebsd-version -k"] = *installed;
        if (running)
            system->runs["sh -c uname -r"] = *running;
        return system;
    };
    const FakeSystem::Run linux{0, "linux 6.8.9.arch1-2\n"};
    const std::vector<Case> cases = {
        {"apt marker present", aptMarker, true},
        {"apt marker absent", AptSystem(), false},
        {"zypper marker present", zypperMarker, true},
        {"zypper marker absent", ToolSystem("zypper", "/usr/bin/zypper"), false},
        {"dnf says reboot", dnf(1), true},
        {"dnf says no reboot", dnf(0), false},
        {"dnf fails otherwise", dnf(2), std::nullopt},
        {"dnf does not start", dnf(std::nullopt), std::nullopt},
        {"pacman running kernel is installed", pacman(linux, FakeSystem::Run{0, "6.8.9-arch1-2\n"}), false},
        {"pacman newer kernel installed", pacman(linux, FakeSystem::Run{0, "6.8.7-arch1-1\n"}), true},
        {"pacman without linux",
         pacman(FakeSystem::Run{1, "error: package 'linux' was not found\n"},
                FakeSystem::Run{0, "6.8.9-arch1-2\n"}),
         std::nullopt},
        {"pacman uname fails", pacman(linux, FakeSystem::Run{1, ""}), std::nullopt},
        {"pacman uname prints nothing", pacman(linux, FakeSystem::Run{0, " \n"}), std::nullopt},
        {"pkg same kernel",
         pkg(FakeSystem::Run{0, "14.0-RELEASE-p6\n"}, FakeSystem::Run{0, "14.0-release-p6"}), false},
        {"pkg newer kernel",
         pkg(FakeSystem::Run{0, "14.0-RELEASE-p6\n"}, FakeSystem::Run{0, "14.0-RELEASE-p5\n"}), true},
        {"pkg freebsd-version fails", pkg(FakeSystem::Run{1, ""}, FakeSystem::Run{0, "14.0-RELEASE-p5\n"}),
         std::nullopt},
        {"pkg uname missing", pkg(FakeSystem::Run{0, "14.0-RELEASE-p6\n"}, std::nullopt), std::nullopt},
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
    system->runs["/usr/bin/dnf check-update"] = {1, "Error: Failed to download metadata\n"};
    const Util::PackageManager manager(FakeUtilFactory{system});
    ::Test::LogCapture log;
    EXPECT_FALSE(manager.GetAvailableUpdates());
    EXPECT_FALSE(manager.GetInstalledPackages());
    const auto warnings = log.Messages(boost::log::trivial::warning);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "Failed to run package tool: /usr/bin/dnf check-update exited with 1");
    EXPECT_EQ(warnings[1], "Failed to run package tool: /usr/bin/dnf list installed could not be started");
}

TEST(PackageManagerTest, ThisDebianMachineUsesAptAndHasBash)
{
    const Util::PackageManager manager(HostUtilFactory{});
    const auto installed = manager.GetInstalledPackages();
    ASSERT_TRUE(installed);
    const auto bash = std::find_if(installed->begin(), installed->end(),
                                   [](const Package& package) { return package.name == "bash"; });
    ASSERT_NE(bash, installed->end());
    EXPECT_FALSE(bash->version.empty());
    EXPECT_TRUE(std::is_sorted(installed->begin(), installed->end(),
                               [](const Package& a, const Package& b) { return a.name < b.name; }));
}
} // namespace
