#include "util/PackageManager.h"

#include "common/LogManager.h"
#include "util/IFileSystem.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/Process.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <atomic>
#include <boost/log/attributes/scoped_attribute.hpp>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace Util
{
namespace
{
using PackageMap = std::map<std::string, PackageUpdate>;

// Listing lines are short; a longer one is not a package line.
constexpr std::size_t MaxLineLength = 4096;

std::vector<Package> ToPackageList(const PackageMap& packages)
{
    std::vector<Package> list;
    list.reserve(packages.size());
    for (const auto& [name, entry] : packages)
        list.push_back({name, entry.version});
    return list;
}

std::vector<PackageUpdate> ToPackageUpdateList(const PackageMap& packages)
{
    std::vector<PackageUpdate> list;
    list.reserve(packages.size());
    for (const auto& entry : packages)
        list.push_back(entry.second);
    return list;
}

// The name goes to the tool as one argument, but it must still not read as an
// option or carry anything a shell would act on.
bool IsValidPackageName(const std::string& name)
{
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0])))
        return false;
    for (const char c : name)
    {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

bool CheckPackageName(const std::string& name)
{
    if (IsValidPackageName(name))
        return true;
    OVIK_LOG(warning) << "Failed to install package: the name is not a valid package name";
    return false;
}

std::string ShellQuote(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Describe(const std::string& program, const std::vector<std::string>& arguments)
{
    std::string text = program;
    for (const auto& argument : arguments)
        text += " " + argument;
    return text;
}

// The output of a run that exited with 0; empty (after a warning) otherwise.
std::optional<std::string> OutputOf(const std::unique_ptr<IProcess>& process, const std::string& what)
{
    if (!process)
    {
        OVIK_LOG(warning) << "Failed to run package tool: " << what << " could not be started";
        return std::nullopt;
    }
    if (!process->Succeeded())
    {
        OVIK_LOG(warning) << "Failed to run package tool: " << what << " exited with "
                          << process->GetExitCode();
        return std::nullopt;
    }
    return process->GetOutput();
}

// One entry per line in which the expression is found; the first line of a name
// wins. False when reading failed.
template <typename MakeEntry>
bool ReadLines(const std::string& output, const TextPattern& expression, PackageMap& packages,
               MakeEntry makeEntry)
{
    try
    {
        for (const auto& line : SplitString(output, '\n'))
        {
            if (line.size() > MaxLineLength)
                continue;
            const auto match = expression.Search(line);
            if (!match)
                continue;
            std::optional<PackageUpdate> entry = makeEntry(line, *match);
            if (entry)
                packages.emplace(entry->name, std::move(*entry));
        }
        return true;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(warning) << "Failed to read package tool output: " << error.what();
        return false;
    }
}

// Group 1 is the name and group 2 the version, with one severity for all.
auto NameVersion(UpdateSeverity severity)
{
    return [severity](const std::string&, const TextPattern::Groups& match) -> std::optional<PackageUpdate> {
        return PackageUpdate{match[1], match[2], severity};
    };
}

// Apt marks updates from a security suite ("bookworm-security") as important.
auto AptEntry(const std::string& line, const TextPattern::Groups& match) -> std::optional<PackageUpdate>
{
    const auto severity = Contains(line, "-security") ? UpdateSeverity::Important : UpdateSeverity::Low;
    return PackageUpdate{match[1], match[2], severity};
}

// "name-version" split at its last "-"; nothing when there is none.
std::optional<std::pair<std::string, std::string>> SplitAtLastDash(const std::string& text)
{
    const auto dash = text.rfind('-');
    if (dash == std::string::npos)
        return std::nullopt;
    return std::make_pair(text.substr(0, dash), text.substr(dash + 1));
}

class BasePackageManager : public IPackageManager
{
  public:
    BasePackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processes)
        : m_toolPath(std::move(toolPath)), m_processes(std::move(processes))
    {
    }

  protected:
    std::unique_ptr<IProcess> Run(const std::vector<std::string>& arguments) const
    {
        return m_processes->CreateProcess(m_toolPath, arguments);
    }

    // The tool's output when it ran with these arguments and exited with 0.
    std::optional<std::string> RunForOutput(const std::vector<std::string>& arguments) const
    {
        return OutputOf(Run(arguments), Describe(m_toolPath, arguments));
    }

    // An install is the agent's work, which its stop ends: one left to run
    // beside a stopped (or removed) agent would hold the host's package
    // manager with nobody waiting for it. What the install's scripts hand to
    // the service manager is not the agent's.
    bool RunInstall(const std::string& name, const std::vector<std::string>& arguments,
                    const ProcessEnvironment& environment = {}) const
    {
        return RunPackageStep(name, m_toolPath, arguments, environment, FinishingStep(name, arguments));
    }

    // A run that changes the package's state. One the stop ended may leave
    // the package half done, which the administrator's next install trips
    // over: that is said in the service manager's log too, with what
    // finishes it. A run the stop did not let start changed nothing.
    bool RunPackageStep(const std::string& name, const std::string& program,
                        const std::vector<std::string>& arguments, const ProcessEnvironment& environment,
                        const std::string& finishing) const
    {
        std::atomic<bool> started{false};
        const bool succeeded =
            OutputOf(m_processes->CreateProcessWithEnvironment(program, arguments, environment,
                                                               [&started](pid_t) { started = true; }),
                     Describe(program, arguments))
                .has_value();
        if (!succeeded && started && ProcessGroups::Stopping())
        {
            BOOST_LOG_SCOPED_THREAD_TAG(ServiceLogAttribute, true);
            OVIK_LOG(warning) << "The agent's stop ended the install of the package " << name
                              << "; should it be left unfinished, run: " << finishing;
        }
        return succeeded;
    }

    // What finishes an install of the tool's that was ended halfway,
    // whatever the point it was ended at: the install again, unless the tool
    // has a step of its own.
    virtual std::string FinishingStep(const std::string& /*name*/,
                                      const std::vector<std::string>& arguments) const
    {
        return Describe(m_toolPath, arguments);
    }

    // Trimmed, lower-case output of a fixed shell command; empty when it failed
    // or printed nothing.
    std::optional<std::string> ShellAnswer(const std::string& command) const
    {
        auto output = OutputOf(m_processes->CreateShellProcess(command), command);
        if (!output)
            return std::nullopt;
        auto answer = ToLower(Trim(*output));
        if (answer.empty())
            return std::nullopt;
        return answer;
    }

    const std::string m_toolPath;
    const std::unique_ptr<IProcessFactory> m_processes;
};

class AptPackageManager : public BasePackageManager
{
  public:
    AptPackageManager(std::string aptPath, std::string dpkgPath, std::unique_ptr<IProcessFactory> processes,
                      std::unique_ptr<IFileSystem> fileSystem)
        : BasePackageManager(std::move(aptPath), std::move(processes)), m_dpkgPath(std::move(dpkgPath)),
          m_queryPath(m_dpkgPath + "-query"), m_fileSystem(std::move(fileSystem))
    {
    }

    bool InstallPackage(const std::string& name) const override
    {
        return CheckPackageName(name) && RunInstall(name, {"install", "-y", name});
    }

    bool FinishInterruptedInstall(const std::string& name) const override
    {
        if (!IsValidPackageName(name))
            return false;
        auto state = PackageState(name);
        if (!state || (!NeedsConfiguring(*state) && *state != "half-installed"))
            return true;
        // dpkg's own step finishes the configuration. A package cut short
        // while it was unpacked it cannot configure, but its run takes in
        // what the cut run left in dpkg's journal, beside which apt refuses
        // to run: the tool that installed the package then installs it again.
        const bool unpacked = *state != "half-installed";
        if (unpacked)
        {
            if (!RunPackageStep(name, m_dpkgPath, {"--configure", name}, {}, FinishingStep(name, {})) &&
                ProcessGroups::Stopping())
                return false;
        }
        else
        {
            m_processes->CreateProcess(m_dpkgPath, {"--configure", name});
            if (!RunPackageStep(name, m_toolPath, {"install", "--reinstall", "-y", name}, {},
                                FinishingStep(name, {})) &&
                ProcessGroups::Stopping())
                return false;
        }
        state = PackageState(name);
        if (state && *state == "installed")
        {
            OVIK_LOG(info) << "Finished the install of the package " << name
                           << ", which the agent's stop had left unfinished";
            return true;
        }
        return ReportUnfinished(name, state ? *state : std::string("unknown"));
    }

    std::optional<std::vector<Package>> GetInstalledPackages() const override
    {
        PackageMap packages;
        if (ListPackages(packages, "--installed"))
            return ToPackageList(packages);

        packages.clear();
        const std::vector<std::string> arguments = {"--list"};
        const auto output =
            OutputOf(m_processes->CreateProcess(m_dpkgPath, arguments), Describe(m_dpkgPath, arguments));
        static const TextPattern expression(R"(^ii\s+(\S+)\s+(\S+)\s+)");
        if (!output ||
            !ReadLines(ToLower(*output), expression, packages, NameVersion(UpdateSeverity::Unspecified)))
            return std::nullopt;
        return ToPackageList(packages);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override
    {
        PackageMap packages;
        if (ListPackages(packages, "--upgradable"))
            return ToPackageUpdateList(packages);

        packages.clear();
        const auto output = RunForOutput({"--simulate", "upgrade"});
        static const TextPattern expression(R"(^inst\s+(\S+)\s+\S+\s+\((\S+)\s+)");
        if (!output || !ReadLines(ToLower(*output), expression, packages, AptEntry))
            return std::nullopt;
        return ToPackageUpdateList(packages);
    }

    std::optional<bool> IsRebootRequired() const override
    {
        return m_fileSystem && m_fileSystem->Exists("/var/run/reboot-required");
    }

  private:
    // dpkg's state of the package ("installed", "half-configured", ...), or
    // nothing when dpkg does not know it or cannot say.
    std::optional<std::string> PackageState(const std::string& name) const
    {
        const auto process =
            m_processes->CreateProcess(m_queryPath, {"-W", "-f", "${db:Status-Status}", name});
        if (!process || !process->Succeeded())
            return std::nullopt;
        const std::string state = Trim(process->GetOutput());
        if (state.empty() || state.size() > 32)
            return std::nullopt;
        return state;
    }

    // The states a cut-short run leaves that `dpkg --configure` of the
    // package finishes.
    static bool NeedsConfiguring(const std::string& state)
    {
        return state == "unpacked" || state == "half-configured" || state == "triggers-awaited" ||
               state == "triggers-pending";
    }

    bool ReportUnfinished(const std::string& name, const std::string& state) const
    {
        OVIK_LOG(error) << "Could not finish the package " << name
                        << ", which an install the agent's stop ended left " << state
                        << "; run: " << FinishingStep(name, {});
        return false;
    }

    // What finishes the package however far dpkg got with it, and with it
    // anything else the ended run left: dpkg's step for all it left
    // unconfigured, which also takes in dpkg's journal of it, then the
    // package installed again where dpkg was cut short unpacking it.
    std::string FinishingStep(const std::string& name, const std::vector<std::string>&) const override
    {
        return "dpkg --configure -a && apt-get install --reinstall " + name;
    }

    bool ListPackages(PackageMap& packages, const std::string& option) const
    {
        const auto output = RunForOutput({"list", option});
        static const TextPattern expression(R"(^(\S+)\/\S+\s+(\S+)\s+)");
        return output && ReadLines(*output, expression, packages, AptEntry);
    }

    const std::string m_dpkgPath;
    // dpkg-query beside dpkg.
    const std::string m_queryPath;
    const std::unique_ptr<IFileSystem> m_fileSystem;
};

class YumDnfPackageManager : public BasePackageManager
{
  public:
    using BasePackageManager::BasePackageManager;

    bool InstallPackage(const std::string& name) const override
    {
        return CheckPackageName(name) && RunInstall(name, {"-y", "install", name});
    }

    std::optional<std::vector<Package>> GetInstalledPackages() const override
    {
        PackageMap packages;
        const auto output = RunForOutput({"list", "installed"});
        if (!output || !ReadListing(*output, packages))
            return std::nullopt;
        return ToPackageList(packages);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override
    {
        // check-update exits with 100 when it lists updates and with 0 when
        // there are none; anything else is an error.
        const std::vector<std::string> arguments = {"check-update"};
        const auto process = Run(arguments);
        const int exitCode = process ? process->GetExitCode() : -1;
        if (exitCode == 0)
            return std::vector<PackageUpdate>{};
        PackageMap updates;
        if (exitCode != 100)
        {
            OutputOf(process, Describe(m_toolPath, arguments));
            return std::nullopt;
        }
        if (!ReadListing(process->GetOutput(), updates))
            return std::nullopt;

        const auto advisories = ReadAdvisories();
        for (auto& [name, update] : updates)
        {
            const std::string key = name + "-" + update.version;
            const auto advisory = advisories.lower_bound(key);
            if (advisory != advisories.end() && StartsWith(advisory->first, key))
                update.severity = advisory->second;
        }
        return ToPackageUpdateList(updates);
    }

    std::optional<bool> IsRebootRequired() const override
    {
        // needs-restarting -r exits with 1 when a reboot is needed and with 0
        // when not; anything else tells nothing.
        const std::vector<std::string> arguments = {"needs-restarting", "-r"};
        const auto process = Run(arguments);
        if (process && process->GetExitCode() == 1)
            return true;
        if (process && process->GetExitCode() == 0)
            return false;
        OutputOf(process, Describe(m_toolPath, arguments));
        return std::nullopt;
    }

  private:
    // "name.arch version repository": the name is the first column without its
    // last "." part.
    static bool ReadListing(const std::string& output, PackageMap& packages)
    {
        static const TextPattern expression(R"(^(\S+)\.\S+\s+(\S+\.\S+))");
        return ReadLines(output, expression, packages, NameVersion(UpdateSeverity::Unspecified));
    }

    // Package text ("name-version-release.arch") to the severity of its advisory;
    // the last line of a package text decides. Empty when the listing failed.
    std::map<std::string, UpdateSeverity> ReadAdvisories() const
    {
        std::map<std::string, UpdateSeverity> advisories;
        const auto output = RunForOutput({"updateinfo", "list"});
        if (!output)
            return advisories;
        static const std::map<std::string, UpdateSeverity> severities = {
            {"enhancement", UpdateSeverity::Low},
            {"bugfix", UpdateSeverity::Moderate},
            {"low/sec.", UpdateSeverity::Low},
            {"moderate/sec.", UpdateSeverity::Moderate},
            {"important/sec.", UpdateSeverity::Important},
            {"critical/sec.", UpdateSeverity::Critical},
        };
        static const TextPattern expression(R"(^\S+\s+(\S+)\s+(\S+\.\S+))");
        try
        {
            for (const auto& line : SplitString(*output, '\n'))
            {
                if (line.size() > MaxLineLength)
                    continue;
                const auto match = expression.Search(line);
                if (!match)
                    continue;
                const auto found = severities.find(ToLower(Trim((*match)[1])));
                advisories[(*match)[2]] =
                    found != severities.end() ? found->second : UpdateSeverity::Unspecified;
            }
        }
        catch (const std::exception& error)
        {
            OVIK_LOG(warning) << "Failed to read package tool output: " << error.what();
            advisories.clear();
        }
        return advisories;
    }
};

class ZypperPackageManager : public BasePackageManager
{
  public:
    ZypperPackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processes,
                         std::unique_ptr<IFileSystem> fileSystem)
        : BasePackageManager(std::move(toolPath), std::move(processes)), m_fileSystem(std::move(fileSystem))
    {
    }

    bool InstallPackage(const std::string& name) const override
    {
        return CheckPackageName(name) && RunInstall(name, {"-n", "install", name});
    }

    std::optional<std::vector<Package>> GetInstalledPackages() const override
    {
        PackageMap packages;
        const auto output = RunForOutput({"packages", "--installed-only"});
        // "i+" marks a package the user asked for, "i" one pulled in as a dependency.
        static const TextPattern expression(R"(^i\+?\s+\|[^\|]+\|\s+(\S+)\s+\|\s+(\S+)\s+)");
        if (!output || !ReadLines(*output, expression, packages, NameVersion(UpdateSeverity::Unspecified)))
            return std::nullopt;
        return ToPackageList(packages);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override
    {
        const auto patches = RunForOutput({"list-patches"});
        if (!patches)
            return std::nullopt;
        const auto updates = RunForOutput({"list-updates"});
        if (!updates)
            return std::nullopt;

        PackageMap packages;
        static const TextPattern patchExpression(R"(^[^\|]+\s+\|\s+(\S+-\S+)\s+\|[^\|]+\|\s+(\S+))");
        const auto patchEntry = [](const std::string&,
                                   const TextPattern::Groups& match) -> std::optional<PackageUpdate>
        {
            static const std::map<std::string, UpdateSeverity> severities = {
                {"low", UpdateSeverity::Low},
                {"moderate", UpdateSeverity::Moderate},
                {"important", UpdateSeverity::Important},
                {"critical", UpdateSeverity::Critical},
            };
            const auto found = severities.find(ToLower(Trim(match[2])));
            return PackageUpdate{match[1], "",
                                 found != severities.end() ? found->second : UpdateSeverity::Unspecified};
        };
        static const TextPattern updateExpression(
            R"(^[^\|]+\|[^\|]+\|\s+(\S+)\s+\|\s+\S+\.\S+\s+\|\s+(\S+\.\S+))");
        if (!ReadLines(*patches, patchExpression, packages, patchEntry) ||
            !ReadLines(*updates, updateExpression, packages, NameVersion(UpdateSeverity::Low)))
            return std::nullopt;
        return ToPackageUpdateList(packages);
    }

    std::optional<bool> IsRebootRequired() const override
    {
        return m_fileSystem && m_fileSystem->Exists("/boot/do_purge_kernels");
    }

  private:
    const std::unique_ptr<IFileSystem> m_fileSystem;
};

class PacmanPackageManager : public BasePackageManager
{
  public:
    using BasePackageManager::BasePackageManager;

    bool InstallPackage(const std::string& name) const override
    {
        return CheckPackageName(name) && RunInstall(name, {"-S", "--noconfirm", name});
    }

    std::optional<std::vector<Package>> GetInstalledPackages() const override { return QueryPackages({}); }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override
    {
        PackageMap packages;
        const auto output = RunForOutput({"-Qu"});
        static const TextPattern expression(R"(^(\S+)\s+\S+\s+->\s+(\S+)\s*)");
        if (!output || !ReadLines(*output, expression, packages, NameVersion(UpdateSeverity::Unspecified)))
            return std::nullopt;
        return ToPackageUpdateList(packages);
    }

    std::optional<bool> IsRebootRequired() const override
    {
        const auto kernels = QueryPackages("linux");
        if (!kernels || kernels->empty())
            return std::nullopt;
        const auto running = ShellAnswer("uname -r");
        if (!running)
            return std::nullopt;
        // The package says "6.6.7.arch1-1" where the kernel says "6.6.7-arch1-1".
        const auto normalise = [](std::string version)
        {
            version = ToLower(Trim(version));
            for (auto at = version.find(".arch"); at != std::string::npos; at = version.find(".arch", at))
                version[at] = '-';
            return version;
        };
        return !StartsWith(normalise(*running), normalise(kernels->front().version));
    }

  private:
    std::optional<std::vector<Package>> QueryPackages(const std::optional<std::string>& name) const
    {
        std::vector<std::string> arguments = {"-Q"};
        if (name)
            arguments.push_back(*name);
        PackageMap packages;
        const auto output = RunForOutput(arguments);
        static const TextPattern expression(R"(^(\S+)\s+(\S+\-\S+))");
        if (!output || !ReadLines(*output, expression, packages, NameVersion(UpdateSeverity::Unspecified)))
            return std::nullopt;
        return ToPackageList(packages);
    }
};

class SlackpkgPackageManager : public BasePackageManager
{
  public:
    SlackpkgPackageManager(std::string toolPath, std::unique_ptr<IProcessFactory> processes,
                           std::unique_ptr<IFileSystem> fileSystem)
        : BasePackageManager(std::move(toolPath), std::move(processes)), m_fileSystem(std::move(fileSystem))
    {
    }

    bool InstallPackage(const std::string& name) const override
    {
        // slackpkg asks even in batch mode, hence the shell and "yes"; the name
        // has been checked and is quoted all the same.
        if (!CheckPackageName(name))
            return false;
        const std::string command = "yes | " + ShellQuote(m_toolPath) + " install " + ShellQuote(name);
        return OutputOf(m_processes->CreateShellProcess(command), command).has_value();
    }

    std::optional<std::vector<Package>> GetInstalledPackages() const override
    {
        const auto entries = m_fileSystem ? m_fileSystem->ListDirectory("/var/log/packages") : std::nullopt;
        if (!entries || entries->empty())
            return std::nullopt;
        std::string names;
        for (const auto& entry : *entries)
            names += entry.filename().string() + "\n";
        PackageMap packages;
        static const TextPattern expression(R"(^(\S+)-([^-]+-[^-]+-[^-]+)$)");
        if (!ReadLines(names, expression, packages, NameVersion(UpdateSeverity::Unspecified)))
            return std::nullopt;
        return ToPackageList(packages);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override { return std::nullopt; }
    std::optional<bool> IsRebootRequired() const override { return std::nullopt; }

  private:
    const std::unique_ptr<IFileSystem> m_fileSystem;
};

class PkgPackageManager : public BasePackageManager
{
  public:
    using BasePackageManager::BasePackageManager;

    bool InstallPackage(const std::string& name) const override
    {
        if (!CheckPackageName(name))
            return false;
        // "pkg add" takes a package file; a name from the repository needs "install".
        return RunInstall(name, {"install", name}, {{"ASSUME_ALWAYS_YES", "YES"}});
    }

    std::optional<std::vector<Package>> GetInstalledPackages() const override
    {
        PackageMap packages;
        const auto output = RunForOutput({"info"});
        static const TextPattern expression(R"(^(\S+)\s+.+)");
        const auto entry = [](const std::string&,
                              const TextPattern::Groups& match) -> std::optional<PackageUpdate>
        {
            const auto parts = SplitAtLastDash(match[1]);
            if (!parts)
                return std::nullopt;
            return PackageUpdate{parts->first, parts->second, UpdateSeverity::Unspecified};
        };
        if (!output || !ReadLines(*output, expression, packages, entry))
            return std::nullopt;
        return ToPackageList(packages);
    }

    std::optional<std::vector<PackageUpdate>> GetAvailableUpdates() const override
    {
        PackageMap packages;
        const auto output = RunForOutput({"version", "-Rvl<"});
        static const TextPattern expression(R"(^(\S+)\s+\S\s+.+\s+(\S+)\))");
        const auto entry = [](const std::string&,
                              const TextPattern::Groups& match) -> std::optional<PackageUpdate>
        {
            const auto parts = SplitAtLastDash(match[1]);
            if (!parts)
                return std::nullopt;
            return PackageUpdate{parts->first, match[2], UpdateSeverity::Unspecified};
        };
        if (!output || !ReadLines(*output, expression, packages, entry))
            return std::nullopt;
        return ToPackageUpdateList(packages);
    }

    std::optional<bool> IsRebootRequired() const override
    {
        const auto installed = ShellAnswer("freebsd-version -k");
        if (!installed)
            return std::nullopt;
        const auto running = ShellAnswer("uname -r");
        if (!running)
            return std::nullopt;
        return *installed != *running;
    }
};

std::atomic<long long> g_toolTimeLimitSeconds{DefaultPackageToolTimeLimit.count()};

// The process factory of the package tools: each run that waits for its tool
// ends the tool's process group once the run passes the time bound.
class BoundedProcessFactory : public IProcessFactory
{
  public:
    BoundedProcessFactory(std::unique_ptr<IProcessFactory> processes, std::chrono::seconds limit)
        : m_processes(std::move(processes)), m_limit(limit)
    {
    }

    std::unique_ptr<IProcess> CreateShellProcess(const std::string& command) const override
    {
        return Bounded(command, [&](ProcessStartCallback started)
                       { return m_processes->CreateShellProcessWithEnvironment(command, {}, started); });
    }
    std::unique_ptr<IProcess> CreateProcess(const std::string& executable,
                                            const std::vector<std::string>& arguments) const override
    {
        return Bounded(
            Describe(executable, arguments), [&](ProcessStartCallback started)
            { return m_processes->CreateProcessWithEnvironment(executable, arguments, {}, started); });
    }
    std::unique_ptr<IProcess> CreateShellProcessInDirectory(const std::string& command,
                                                            const std::string& directory) const override
    {
        return m_processes->CreateShellProcessInDirectory(command, directory);
    }
    std::unique_ptr<IProcess> CreateProcessInDirectory(const std::string& executable,
                                                       const std::vector<std::string>& arguments,
                                                       const std::string& directory) const override
    {
        return m_processes->CreateProcessInDirectory(executable, arguments, directory);
    }
    std::unique_ptr<IProcess> CreateShellProcessWithEnvironment(const std::string& command,
                                                                const ProcessEnvironment& environment,
                                                                ProcessStartCallback onStart) const override
    {
        return m_processes->CreateShellProcessWithEnvironment(command, environment, std::move(onStart));
    }
    std::unique_ptr<IProcess> CreateProcessWithEnvironment(const std::string& executable,
                                                           const std::vector<std::string>& arguments,
                                                           const ProcessEnvironment& environment,
                                                           ProcessStartCallback onStart) const override
    {
        return Bounded(Describe(executable, arguments),
                       [&](ProcessStartCallback started)
                       {
                           return m_processes->CreateProcessWithEnvironment(
                               executable, arguments, environment, Both(std::move(started), onStart));
                       });
    }
    std::unique_ptr<IProcess> CreateProcessWithInput(const std::string& executable,
                                                     const std::vector<std::string>& arguments,
                                                     const std::string& input) const override
    {
        return m_processes->CreateProcessWithInput(executable, arguments, input);
    }
    std::optional<std::string> FindExecutable(const std::string& name) const override
    {
        return m_processes->FindExecutable(name);
    }
    bool RunDetached(const std::string& executable, const std::vector<std::string>& arguments) const override
    {
        return m_processes->RunDetached(executable, arguments);
    }
    std::unique_ptr<IProcess> CreateServiceProcess(const std::string& executable,
                                                   const std::vector<std::string>& arguments,
                                                   const ProcessEnvironment& environment,
                                                   ProcessStartCallback onStart) const override
    {
        return Bounded(Describe(executable, arguments),
                       [&](ProcessStartCallback started)
                       {
                           return m_processes->CreateServiceProcess(executable, arguments, environment,
                                                                    Both(std::move(started), onStart));
                       });
    }
    std::unique_ptr<IProcess> CreateServiceShellProcess(const std::string& command,
                                                        ProcessStartCallback onStart) const override
    {
        return Bounded(
            command, [&](ProcessStartCallback started)
            { return m_processes->CreateServiceShellProcess(command, Both(std::move(started), onStart)); });
    }

  private:
    static ProcessStartCallback Both(ProcessStartCallback first, const ProcessStartCallback& second)
    {
        if (!second)
            return first;
        return [first = std::move(first), second](pid_t pid)
        {
            first(pid);
            second(pid);
        };
    }

    template <typename Start> std::unique_ptr<IProcess> Bounded(const std::string& what, Start start) const
    {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        pid_t group = 0;
        // Every run leads a process group of its own: ending the group also
        // ends what the tool started.
        std::thread watchdog(
            [&]
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (ended.wait_for(lock, m_limit, [&] { return done; }) || group <= 0)
                    return;
                OVIK_LOG(error) << "Package tool " << what << " ran longer than " << m_limit.count()
                                << " s; its process group is ended";
                Process::StopProcessGroup(group, std::chrono::seconds(2));
            });
        auto process = start(
            [&](pid_t pid)
            {
                const std::lock_guard<std::mutex> lock(mutex);
                group = pid;
            });
        {
            const std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        ended.notify_all();
        watchdog.join();
        return process;
    }

    std::unique_ptr<IProcessFactory> m_processes;
    std::chrono::seconds m_limit;
};

std::unique_ptr<IPackageManager> DetectPackageManager(const IUtilFactory& factory)
{
    std::unique_ptr<IProcessFactory> processes = factory.CreateProcessFactory();
    if (!processes)
    {
        OVIK_LOG(warning) << "Failed to detect the package manager: no process factory";
        return nullptr;
    }
    processes = std::make_unique<BoundedProcessFactory>(std::move(processes),
                                                        std::chrono::seconds(g_toolTimeLimitSeconds.load()));
    const auto find = [&](const std::string& name) { return processes->FindExecutable(name); };

    if (const auto apt = find("apt"))
    {
        if (const auto dpkg = find("dpkg"))
            return std::make_unique<AptPackageManager>(*apt, *dpkg, std::move(processes),
                                                       factory.CreateFileSystem());
    }
    if (const auto dnf = find("dnf"))
        return std::make_unique<YumDnfPackageManager>(*dnf, std::move(processes));
    if (const auto yum = find("yum"))
        return std::make_unique<YumDnfPackageManager>(*yum, std::move(processes));
    if (const auto zypper = find("zypper"))
        return std::make_unique<ZypperPackageManager>(*zypper, std::move(processes),
                                                      factory.CreateFileSystem());
    if (const auto pacman = find("pacman"))
        return std::make_unique<PacmanPackageManager>(*pacman, std::move(processes));
    if (const auto slackpkg = find("slackpkg"))
        return std::make_unique<SlackpkgPackageManager>(*slackpkg, std::move(processes),
                                                        factory.CreateFileSystem());
    if (const auto pkg = find("pkg"))
    {
        // A broken pkg (a bootstrap stub, say) still leaves pkg-static usable.
        const auto probe = processes->CreateProcess(*pkg, {"--version"});
        if (probe && probe->Succeeded() && !probe->GetOutput().empty())
            return std::make_unique<PkgPackageManager>(*pkg, std::move(processes));
        if (const auto pkgStatic = find("pkg-static"))
            return std::make_unique<PkgPackageManager>(*pkgStatic, std::move(processes));
    }
    OVIK_LOG(warning) << "No supported package manager found";
    return nullptr;
}
} // namespace

void SetPackageToolTimeLimit(std::chrono::seconds limit)
{
    g_toolTimeLimitSeconds = limit.count();
}

PackageManager::PackageManager(const IUtilFactory& factory) : m_manager(DetectPackageManager(factory)) {}

PackageManager::~PackageManager() = default;

bool PackageManager::InstallPackage(const std::string& name) const
{
    return m_manager && m_manager->InstallPackage(name);
}

bool PackageManager::FinishInterruptedInstall(const std::string& name) const
{
    return !m_manager || m_manager->FinishInterruptedInstall(name);
}

std::optional<std::vector<Package>> PackageManager::GetInstalledPackages() const
{
    return m_manager ? m_manager->GetInstalledPackages() : std::nullopt;
}

std::optional<std::vector<PackageUpdate>> PackageManager::GetAvailableUpdates() const
{
    return m_manager ? m_manager->GetAvailableUpdates() : std::nullopt;
}

std::optional<bool> PackageManager::IsRebootRequired() const
{
    return m_manager ? m_manager->IsRebootRequired() : std::nullopt;
}
} // namespace Util
