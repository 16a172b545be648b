#include "data/Services.h"

#include "data/CollectorText.h"
#include "util/IFileSystem.h"
#include "util/IProcess.h"
#include "util/IProcessFactory.h"
#include "util/IUtilFactory.h"
#include "util/StringUtils.h"
#include "util/TextPattern.h"

#include <set>
#include <string>
#include <utility>

namespace Data
{
namespace
{
using Entries = std::vector<ServiceInfo>;

// Collects entries in output order; the first entry of a name wins.
class EntryList
{
  public:
    bool Has(const std::string& name) const { return m_names.count(name) != 0; }
    void Add(ServiceInfo entry)
    {
        if (m_names.insert(entry.Name).second)
            m_entries.push_back(std::move(entry));
    }
    Entries Take() { return std::move(m_entries); }

  private:
    std::set<std::string> m_names;
    Entries m_entries;
};

std::vector<std::string> UsableLines(const std::string& output)
{
    std::vector<std::string> lines;
    for (auto& line : Util::SplitString(output, '\n'))
        if (!line.empty() && line.size() <= MaxLineLength)
            lines.push_back(std::move(line));
    return lines;
}

ServiceInfo Entry(std::string name, std::string description, ServiceState state)
{
    ServiceInfo entry;
    entry.Name = std::move(name);
    entry.Description = std::move(description);
    entry.State = state;
    return entry;
}

class BaseServices : public IServices
{
  public:
    BaseServices(std::string tool, std::unique_ptr<Util::IProcessFactory> processFactory)
        : m_tool(std::move(tool)), m_processFactory(std::move(processFactory))
    {
    }

  protected:
    // The tool's output when it ran and exited with 0.
    std::optional<std::string> Run(const std::vector<std::string>& arguments) const
    {
        const auto process = m_processFactory->CreateProcess(m_tool, arguments);
        if (!process || !process->Succeeded())
            return std::nullopt;
        return process->GetOutput();
    }

    std::unique_ptr<Util::IProcess> RunAny(const std::vector<std::string>& arguments) const
    {
        return m_processFactory->CreateProcess(m_tool, arguments);
    }

    // "service NAME WORD" for SysV and BSD rc scripts; the others put the word
    // first. What the tool leaves running (an rc script's daemon) is the
    // service's, not the agent's work.
    bool Control(const std::string& name, const std::string& word) override
    {
        const auto type = GetServiceManagerType();
        const bool nameFirst = type == ServiceManagerType::SysV || type == ServiceManagerType::Bsd;
        const auto process = m_processFactory->CreateServiceProcess(
            m_tool, nameFirst ? std::vector<std::string>{name, word} : std::vector<std::string>{word, name},
            {}, nullptr);
        return process && process->Succeeded();
    }

  private:
    std::string m_tool;
    std::unique_ptr<Util::IProcessFactory> m_processFactory;
};

// The scripts "service --status-all" passes over: helpers, packaging leftovers
// and run-level scripts, never services.
bool IsSkippedScript(const std::string& name)
{
    static const char* const Skipped[] = {"functions", "halt",  "killall",  "single",
                                          "linuxconf", "kudzu", "skeleton", "README",
                                          "rc",        "rcS",   "reboot",   "bootclean.sh"};
    for (const char* skipped : Skipped)
        if (name == skipped)
            return true;
    return Util::EndsWith(name, ".dpkg-dist") || Util::EndsWith(name, ".dpkg-old");
}

class SysvServices : public BaseServices
{
  public:
    SysvServices(std::string tool, std::unique_ptr<Util::IProcessFactory> processFactory,
                 std::unique_ptr<Util::IFileSystem> fileSystem)
        : BaseServices(std::move(tool), std::move(processFactory)), m_fileSystem(std::move(fileSystem))
    {
    }

    ServiceManagerType GetServiceManagerType() override { return ServiceManagerType::SysV; }

    // "service --status-all" runs every script's status; a watcher of two
    // services asks those two alone, and judges their answers the same way.
    std::optional<Entries> GetNamedServices(const std::vector<std::string>& names) override
    {
        EntryList list;
        for (const auto& name : names)
        {
            if (list.Has(name) || !IsScriptName(name))
                continue;
            const auto status = RunAny({name, "status"});
            if (!status)
                return std::nullopt;
            std::string output = status->GetOutput();
            while (!output.empty() && output.back() == '\n')
                output.pop_back();
            const std::string lower = Util::ToLower(output);
            // A script without a status action, or one the tool does not know.
            if (Util::Contains(lower, "usage:") ||
                (!status->Succeeded() && Util::Contains(lower, ": unrecognized service")))
                continue;
            list.Add(Entry(name, name,
                           status->Succeeded() && !output.empty() ? ServiceState::Running
                                                                  : ServiceState::Stopped));
        }
        return list.Take();
    }

    std::optional<Entries> GetServices() override
    {
        const auto output = Run({"--status-all"});
        if (!output)
            return std::nullopt;
        static const Util::TextPattern line(R"(\s*\[\s*(.)\s*\]\s+([^\s]+).*)");
        EntryList list;
        for (const auto& text : UsableLines(*output))
        {
            const auto match = line.Match(text);
            if (!match || (*match)[1] == "?")
                continue;
            const std::string name = (*match)[2];
            list.Add(Entry(name, name, (*match)[1] == "+" ? ServiceState::Running : ServiceState::Stopped));
        }
        return list.Take();
    }

  private:
    // A script the listing would show: in the script folder, by a plain name
    // (never a path), not one of those it passes over.
    bool IsScriptName(const std::string& name) const
    {
        if (name.empty() || name.front() == '.' || name.front() == '-' ||
            name.find('/') != std::string::npos || name.size() > MaxLineLength || IsSkippedScript(name))
            return false;
        return !m_fileSystem || m_fileSystem->Exists(std::string(ScriptFolder) + "/" + name);
    }

    static constexpr const char* ScriptFolder = "/etc/init.d";
    std::unique_ptr<Util::IFileSystem> m_fileSystem;
};

class UpstartServices : public BaseServices
{
  public:
    using BaseServices::BaseServices;

    ServiceManagerType GetServiceManagerType() override { return ServiceManagerType::Upstart; }

    std::optional<Entries> GetServices() override
    {
        const auto output = Run({"list"});
        if (!output)
            return std::nullopt;
        static const Util::TextPattern line(R"((.+)\s[^\s]+\/([^\s,]+).*)");
        EntryList list;
        for (const auto& text : UsableLines(*output))
        {
            const auto match = line.Match(text);
            if (!match)
                continue;
            const std::string name = (*match)[1];
            list.Add(Entry(name, name, StateOf((*match)[2])));
        }
        return list.Take();
    }

  private:
    static ServiceState StateOf(const std::string& goal)
    {
        if (goal == "starting" || goal == "pre-start" || goal == "spawned" || goal == "post-start")
            return ServiceState::StartPending;
        if (goal == "running")
            return ServiceState::Running;
        if (goal == "pre-stop" || goal == "stopping" || goal == "killed" || goal == "post-stop")
            return ServiceState::StopPending;
        return ServiceState::Stopped;
    }
};

class BsdServices : public BaseServices
{
  public:
    using BaseServices::BaseServices;

    ServiceManagerType GetServiceManagerType() override { return ServiceManagerType::Bsd; }

    std::optional<Entries> GetServices() override
    {
        const auto output = Run({"-e"});
        if (!output)
            return std::nullopt;
        static const Util::TextPattern script(R"(\/rc\.d\/(\S+))");
        EntryList list;
        for (const auto& text : UsableLines(*output))
        {
            const auto match = script.Search(text);
            if (!match)
                continue;
            const std::string name = (*match)[1];
            if (list.Has(name))
                continue;
            list.Add(Entry(name, name, StateOf(name)));
        }
        return list.Take();
    }

  private:
    ServiceState StateOf(const std::string& name) const
    {
        const auto status = RunAny({name, "status"});
        if (status && status->Succeeded())
            return ServiceState::Running;
        const std::string answer = status ? Util::ToLower(Util::Trim(status->GetOutput())) : std::string();
        // "is not running" is the usual answer of a stopped script.
        return Util::Contains(answer, "running") ? ServiceState::Stopped : ServiceState::StartPending;
    }
};

class SystemdServices : public BaseServices
{
  public:
    using BaseServices::BaseServices;

    ServiceManagerType GetServiceManagerType() override { return ServiceManagerType::Systemd; }

    std::optional<Entries> GetServices() override
    {
        const auto units = Run({"list-units", "--type=service", "--all"});
        if (!units)
            return std::nullopt;
        static const Util::TextPattern unitLine(R"(([^\s]+\.service)\s+([^\s]+)\s+([^\s]+)\s+[^\s]+\s+(.+))");
        EntryList list;
        for (const auto& text : UsableLines(*units))
        {
            const auto match = unitLine.Search(text);
            if (!match || (*match)[2] != "loaded")
                continue;
            list.Add(Entry((*match)[1], (*match)[4],
                           (*match)[3] == "active" ? ServiceState::Running : ServiceState::Stopped));
        }

        const auto files = Run({"list-unit-files", "--type=service", "--all"});
        if (!files)
            return std::nullopt;
        static const Util::TextPattern fileLine(R"((.+\.service)\s+([^\s]+).*)");
        for (const auto& text : UsableLines(*files))
        {
            const auto match = fileLine.Match(text);
            if (!match)
                continue;
            const std::string name = (*match)[1];
            // Enabled, static and the like that list-units did not show are
            // not loaded; only the ones switched off are worth listing.
            if (list.Has(name) || ((*match)[2] != "disabled" && (*match)[2] != "masked"))
                continue;
            list.Add(Entry(name, DescriptionOf(name), ServiceState::Stopped));
        }
        return list.Take();
    }

  private:
    std::string DescriptionOf(const std::string& unit) const
    {
        if (const auto output = Run({"show", unit, "--property=Description"}))
        {
            static const Util::TextPattern description("Description=(.+)");
            for (const auto& text : UsableLines(*output))
            {
                if (const auto match = description.Match(text))
                    return (*match)[1];
            }
        }
        return unit;
    }
};
} // namespace

Services::Services(const Util::IUtilFactory& utilFactory) : m_backEnd(CreateServiceManager(utilFactory)) {}

Services::~Services() = default;

std::unique_ptr<IServices> Services::CreateServiceManager(const Util::IUtilFactory& utilFactory)
{
    auto processFactory = utilFactory.CreateProcessFactory();
    if (!processFactory)
        return nullptr;

    const auto find = [&processFactory](const char* name) -> std::optional<std::string>
    {
        auto path = processFactory->FindExecutable(name);
        if (path && path->empty())
            return std::nullopt;
        return path;
    };
    if (const auto systemctl = find("systemctl"))
    {
        const auto fileSystem = utilFactory.CreateFileSystem();
        if (fileSystem && fileSystem->Exists(SystemdRunDirectory))
            return std::make_unique<SystemdServices>(*systemctl, std::move(processFactory));
    }
    if (const auto initctl = find("initctl"))
        return std::make_unique<UpstartServices>(*initctl, std::move(processFactory));

    const auto service = find("service");
    if (!service)
        return nullptr;
    // Only the BSD service tool knows -e (the enabled rc scripts); SysV's refuses it.
    const auto probe = processFactory->CreateProcess(*service, {"-e"});
    if (probe && probe->Succeeded() && !probe->GetOutput().empty())
        return std::make_unique<BsdServices>(*service, std::move(processFactory));
    return std::make_unique<SysvServices>(*service, std::move(processFactory),
                                          utilFactory.CreateFileSystem());
}

ServiceManagerType Services::GetServiceManagerType()
{
    return m_backEnd ? m_backEnd->GetServiceManagerType() : ServiceManagerType::None;
}

bool Services::Control(const std::string& name, const std::string& word)
{
    return m_backEnd && m_backEnd->Control(name, word);
}

std::optional<std::vector<ServiceInfo>> Services::GetServices()
{
    if (!m_backEnd)
        return std::nullopt;
    return m_backEnd->GetServices();
}

std::optional<std::vector<ServiceInfo>> Services::GetNamedServices(const std::vector<std::string>& names)
{
    if (!m_backEnd)
        return std::nullopt;
    return m_backEnd->GetNamedServices(names);
}
} // namespace Data
