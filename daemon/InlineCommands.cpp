#include "daemon/InlineCommands.h"

#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/PersistentStorage.h"
#include "daemon/AgentFeatures.h"
#include "daemon/CommandDispatcher.h"
#include "daemon/ComputerInformation.h"
#include "daemon/DaemonGlobals.h"
#include "daemon/GroupPolicyReload.h"
#include "daemon/RecordHelpers.h"
#include "daemon/WakeOnLan.h"
#include "daemon/monitoring/DataCollection.h"
#include "monitoring/Ping.h"
#include "soap/client/AgentCommunicationListener.h"
#include "soap/client/Connection.h"
#include "util/CharacterClasses.h"
#include "util/Encoding.h"
#include "util/Process.h"
#include "util/TextSanitizer.h"
#include "util/ValueProtection.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <unistd.h>
#include <utility>

namespace
{
constexpr std::size_t CredentialSeparatorLength = 14;

// strtol's reading of a leading decimal number, without its limits: empty
// when there are no digits; the value saturates far beyond 32 bits.
std::optional<std::int64_t> LeadingNumber(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && Util::IsSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    const std::size_t digits = i;
    std::int64_t value = 0;
    constexpr std::int64_t Ceiling = std::int64_t(1) << 40;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        if (value < Ceiling)
            value = value * 10 + (text[i] - '0');
    if (i == digits)
        return std::nullopt;
    return negative ? -value : value;
}

bool DebugSwitch(const CommandDispatcher& dispatcher)
{
    const auto& environment = dispatcher.Environment();
    return environment.isDebug ? environment.isDebug() : Configuration::Instance().GetDebug();
}

void LogRequestLine(const CommandDispatcher& dispatcher, const ns1__Request& request)
{
    OVIK_LOG(info) << "Received " << CommandRequestLine(request, nullptr, DebugSwitch(dispatcher));
}

std::string ComputerIdOf(const CommandDispatcher& dispatcher)
{
    const auto& environment = dispatcher.Environment();
    return environment.computerId ? environment.computerId() : ComputerId();
}

void StopRunning(const CommandDispatcher& dispatcher)
{
    if (dispatcher.Environment().stopRunning)
        dispatcher.Environment().stopRunning();
}

void StartAcknowledgement(CommandDispatcher& dispatcher, int code, std::int32_t requestId)
{
    dispatcher.StartCommandThread(
        code, [id = ComputerIdOf(dispatcher), requestId, connect = dispatcher.Environment().createConnection]
        { acknowledge_command_thread(id, requestId, connect); });
}

// Why the password cannot be stored protected; empty when it can. The user
// name is the protection's key source: without one the file would get the
// password in clear.
std::string PasswordProtectionProblem(const std::string& password)
{
    // An empty value cannot be protected, and the configuration reader refuses
    // a file with an empty password: the agent would not start again.
    if (password.empty())
        return "the new password is empty";
    const std::string username = Configuration::Instance().GetUsername();
    if (username.empty())
        return "no user name to protect it with";
    std::string protectedText;
    if (!Util::EncryptValue(protectedText, password, username))
        return "it cannot be protected";
    return {};
}

HandlerResult ChangePassword(CommandDispatcher& dispatcher, const ns1__Request& request)
{
    LogRequestLine(dispatcher, request);
    const std::string* arguments = request.Arguments;
    const std::size_t separator = arguments ? arguments->find(CredentialSeparator) : std::string::npos;
    if (separator == std::string::npos)
    {
        OVIK_LOG(error) << "Could not find index in password command arguments";
        return HandlerResult::Continue;
    }
    try
    {
        const std::int32_t requestId = LeadingInt32(arguments->substr(0, separator));
        const std::string password = arguments->substr(separator + CredentialSeparatorLength);
        const std::string problem = PasswordProtectionProblem(password);
        if (!problem.empty())
        {
            OVIK_LOG(error) << "Error changing password: " << problem;
            return HandlerResult::Continue;
        }
        // Acknowledged only once the file holds it: the server then forgets the old one.
        if (!Configuration::Instance().SetPassword(password))
        {
            OVIK_LOG(error) << "Error changing password: the configuration could not be written";
            return HandlerResult::Continue;
        }
        StartAcknowledgement(dispatcher, request.Command, requestId);
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Error changing password: " << e.what();
    }
    return HandlerResult::Continue;
}

HandlerResult ChangeToken(CommandDispatcher& dispatcher, const ns1__Request& request)
{
    LogRequestLine(dispatcher, request);
    if (!request.Arguments)
        return HandlerResult::Continue;
    const std::string& arguments = *request.Arguments;
    const std::size_t separator = arguments.find(CredentialSeparator);
    try
    {
        const std::string token = separator == std::string::npos
                                      ? arguments
                                      : arguments.substr(separator + CredentialSeparatorLength);
        // Storing it empties the user name and password too: the configuration
        // reader then refuses the file and the agent would not start again.
        if (token.empty())
        {
            OVIK_LOG(error) << "Error changing token: the new token is empty";
            return HandlerResult::Continue;
        }
        if (!Configuration::Instance().SetToken(token))
        {
            OVIK_LOG(error) << "Error changing token: the configuration could not be written";
            return HandlerResult::Continue;
        }
        if (separator != std::string::npos)
            StartAcknowledgement(dispatcher, request.Command, LeadingInt32(arguments.substr(0, separator)));
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Error changing token: " << e.what();
    }
    return HandlerResult::Continue;
}

HandlerResult ChangeUniqueIdentifier(CommandDispatcher& dispatcher, const ns1__Request& request)
{
    LogRequestLine(dispatcher, request);
    if (!g_deviceIdentity)
        return HandlerResult::Continue;
    if (!g_deviceIdentity->GenerateDeviceId())
    {
        OVIK_LOG(error) << "Could not write new id file";
        return HandlerResult::Continue;
    }
    const std::string id = g_deviceIdentity->ReadDeviceId();
    SetComputerId(id);
    if (id.empty())
        OVIK_LOG(error) << "Could not change computer identifier";
    return HandlerResult::Continue;
}

HandlerResult ChangeDeviceName(const ns1__Request& request)
{
    if (request.Arguments)
    {
        Configuration::Instance().SetComputerName(*request.Arguments);
        return HandlerResult::Continue;
    }
    std::optional<std::string> host;
    if (const auto dataSource = std::atomic_load(&g_dataSource))
        if (auto& system = dataSource->GetSystemCollector())
            host = system->GetHostname();
    if (host)
        Configuration::Instance().SetComputerName(*host);
    return HandlerResult::Continue;
}

void SetMaintenanceMode(bool enabled)
{
    if (!Configuration::Instance().SetMaintenanceMode(enabled))
        OVIK_LOG(error) << "Error setting maintenance mode: the configuration could not be written";
}

HandlerResult DisableMonitoringService(CommandDispatcher& dispatcher, const ns1__Request& request)
{
    const std::string id = ComputerIdOf(dispatcher);
    // A wrong confirmation is not worth a line: it may be anyone's guess.
    if (!request.Arguments || *request.Arguments != id + "-" + id)
        return HandlerResult::Continue;
    LogRequestLine(dispatcher, request);
    StopRunning(dispatcher);
    Configuration::Instance().RemoveAccount();
    return HandlerResult::Continue;
}

// Removes what the agent itself keeps: a link among these files is removed as
// a link, never followed.
void EraseServiceSettings(const CommandDispatcher& dispatcher)
{
    StopRunning(dispatcher);
    Configuration::Instance().RemoveAndReset();
    if (g_deviceIdentity)
        g_deviceIdentity->RemoveAll();
    std::filesystem::remove(Core::PersistentStorage::DefaultPath);
}

// Each thread of the agent has a number of its own, and a signal sent to one
// reaches the whole agent.
bool IsAgentThread(std::int32_t id)
{
    std::error_code error;
    return std::filesystem::exists("/proc/self/task/" + std::to_string(id), error);
}

// Why the agent does not signal the number, or nothing when it may.
const char* KillRefusal(std::int32_t processId)
{
    if (processId == static_cast<std::int32_t>(::getpid()))
        return "it is the agent itself";
    if (IsAgentThread(processId))
        return "it is one of the agent's own threads";
    return nullptr;
}

// A kill's queue holds up to thousands of commands, and the agent's
// descriptors are few: past this many held for kills, the others are pinned
// by their start times.
constexpr int MaxKillDescriptors = 256;
std::atomic<int> g_killDescriptors{0};

// A target pinned when its command came, and the descriptor's place in the count.
class PinnedKillTarget
{
  public:
    explicit PinnedKillTarget(std::int32_t processId)
        : m_useDescriptor(g_killDescriptors.fetch_add(1) < MaxKillDescriptors),
          m_process(processId, m_useDescriptor)
    {
        if (!m_process.HoldsDescriptor())
            Release();
    }
    ~PinnedKillTarget() { Release(); }
    PinnedKillTarget(const PinnedKillTarget&) = delete;
    PinnedKillTarget& operator=(const PinnedKillTarget&) = delete;

    Util::PinnedProcess& Process() { return m_process; }

  private:
    void Release()
    {
        if (std::exchange(m_counted, false))
            g_killDescriptors.fetch_sub(1);
    }

    bool m_counted = true;
    const bool m_useDescriptor;
    Util::PinnedProcess m_process;
};

HandlerResult KillProcessCommand(CommandDispatcher& dispatcher, const ns1__Request& request)
{
    LogRequestLine(dispatcher, request);
    const std::optional<std::int32_t> processId =
        request.Arguments ? ParseKillTarget(*request.Arguments) : std::nullopt;
    if (!processId)
    {
        OVIK_LOG(error) << "Unable to parse PID";
        return HandlerResult::Continue;
    }
    if (const char* refusal = KillRefusal(*processId))
    {
        OVIK_LOG(error) << "Not killing process " << *processId << ": " << refusal;
        return HandlerResult::Continue;
    }
    // Pinned now: the kill may wait in its lane while the process ends and its
    // number goes to another.
    auto target = std::make_shared<PinnedKillTarget>(*processId);
    if (!target->Process().Pinned())
    {
        OVIK_LOG(warning) << "Not killing process " << *processId << ": there is no such process";
        return HandlerResult::Continue;
    }
    dispatcher.StartCommandThread(request.Command, [target] { KillProcess(target->Process()); });
    return HandlerResult::Continue;
}

HandlerResult ComputerDetails(CommandDispatcher& dispatcher, const PingDetailsSource& ping)
{
    const std::string id = ComputerIdOf(dispatcher);
    std::shared_ptr<ComputerDetailsRecord> record = BuildComputerDetails(id, ping);
    dispatcher.StartCommandThread(ns1__Command__GET_USCORECOMPUTER_USCOREDETAILS,
                                  [id, record, connect = dispatcher.Environment().createConnection]
                                  { send_computer_details_thread(id, *record, connect); });
    return HandlerResult::Continue;
}
} // namespace

std::int32_t LeadingInt32(const std::string& text)
{
    const std::int64_t value = LeadingNumber(text).value_or(0);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

std::optional<std::int32_t> ParseKillTarget(const std::string& text)
{
    const std::optional<std::int64_t> value = LeadingNumber(text);
    // 0 and negative values would reach process groups, 1 is init.
    if (!value || *value <= 1 || *value > INT32_MAX)
        return std::nullopt;
    return static_cast<std::int32_t>(*value);
}

void KillProcess(Util::PinnedProcess& process, std::chrono::milliseconds grace)
{
    // Looked at again before each signal: without a descriptor the number may
    // have become one of the agent's own threads while the kill waited.
    const auto result = Util::Process::StopProcess(process, grace,
                                                   [&process]
                                                   {
                                                       const char* refusal = KillRefusal(process.Pid());
                                                       if (!refusal)
                                                           return true;
                                                       OVIK_LOG(error) << "Not killing process "
                                                                       << process.Pid() << ": " << refusal;
                                                       return false;
                                                   });
    if (result == Util::Process::StopResult::NoProcess)
        OVIK_LOG(warning) << "Not killing process " << process.Pid()
                          << ": it ended before its turn, and its number is not signalled";
}

void KillProcess(std::int32_t processId, std::chrono::milliseconds grace)
{
    Util::PinnedProcess process(processId);
    KillProcess(process, grace);
}

struct ComputerDetailsRecord::Storage
{
    std::string identifier, upTime, totalMemory, freeMemory, cpuUsage, versionText, pingAddress, features;
    ns1__ArrayOfPingLastRoundTripTimeResult pingTimes;
    std::deque<ns1__PingLastRoundTripTimeResult> pingResults;
    std::deque<std::string> pingHosts;
};

ComputerDetailsRecord::ComputerDetailsRecord()
    : m_record(std::make_unique<ns1__ComputerDetails>()), m_storage(std::make_unique<Storage>())
{
}

ComputerDetailsRecord::~ComputerDetailsRecord() = default;

std::unique_ptr<ComputerDetailsRecord> BuildComputerDetails(const std::string& computerId,
                                                            const PingDetailsSource& ping)
{
    auto details = std::make_unique<ComputerDetailsRecord>();
    ns1__ComputerDetails& r = *details->m_record;
    ComputerDetailsRecord::Storage& s = *details->m_storage;

    s.identifier = computerId;
    r.Identifier = &s.identifier;
    r.IsOnline = true;
    r.ProcessorCount = 0;
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    {
        std::lock_guard<std::mutex> lock(g_memoryMutex);
        total = g_lastTotalMemory;
        available = g_lastFreeMemory;
    }
    s.totalMemory = Util::FormatByteSize(total, true);
    s.freeMemory = Util::FormatByteSize(available, true);
    r.TotalMemory = &s.totalMemory;
    r.FreeMemory = &s.freeMemory;
    {
        std::lock_guard<std::mutex> lock(g_cpuMutex);
        s.cpuUsage = std::to_string(g_lastCpuUsage.load());
    }
    r.CPUUsage = &s.cpuUsage;
    r.ComputerType = 2;
    r.AgentCurrentVersion = static_cast<int>(AgentBuildNumber);
    s.versionText = AgentVersionText;
    r.AgentCurrentVersionText = &s.versionText;
    r.AgentIsUpToDate = false;
    r.IsReadOnly = false;
    r.DiagnosticLogging = false;
    r.Maintenance = Configuration::Instance().GetMaintenanceMode();
    s.features = AgentFeaturesText(CurrentAgentFeatures());
    r.Features = &s.features;

    try
    {
        const std::optional<PingHistory> history = ping.enabledHistory ? ping.enabledHistory() : std::nullopt;
        if (!history)
            r.LastPingRoundtripTime = -2;
        else if (history->empty())
            r.LastPingRoundtripTime = -1;
        // The lists grow at their end: the newest time is the last one.
        else if (ping.serverSupportsPingHistories && ping.serverSupportsPingHistories())
        {
            for (const auto& [host, times] : *history)
            {
                auto& result = s.pingResults.emplace_back();
                result.Address = &s.pingHosts.emplace_back(host);
                result.LastRoundTripTime = times.empty() ? -1 : times.back();
                s.pingTimes.PingLastRoundTripTimeResult.push_back(&result);
            }
            r.LastPingRoundtripTimes = &s.pingTimes;
        }
        else
        {
            const auto& [host, times] = *history->begin();
            s.pingAddress = host;
            r.PingAddress = &s.pingAddress;
            r.LastPingRoundtripTime = times.empty() ? -1 : times.back();
        }
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Error during ping history collection: " << e.what();
    }

    s.upTime = GetUptimeText();
    r.UpTime = &s.upTime;
    return details;
}

void acknowledge_command_thread(const std::string& computerId, std::int32_t requestId,
                                const Core::ConnectionMaker& connect)
{
    auto connection = connect ? connect() : CreateConnection();
    if (connection)
        connection->acknowledgeCommandRequest(computerId, requestId);
}

void send_computer_details_thread(const std::string& computerId, ComputerDetailsRecord& record,
                                  const Core::ConnectionMaker& connect)
{
    auto connection = connect ? connect() : CreateConnection();
    if (connection && !connection->setComputerDetails(computerId, record.Get()))
        OVIK_LOG(error) << "Error sending computer details: " << connection->getLastError();
}

void reload_custom_communication_data_thread()
{
    if (const auto listener = std::atomic_load(&g_agentCommunicationListener))
        listener->Reload(true);
}

PingDetailsSource DaemonPingDetailsSource()
{
    PingDetailsSource source;
    source.enabledHistory = []() -> std::optional<PingHistory>
    {
        const auto monitor = std::atomic_load(&g_ping);
        if (!monitor || !Monitoring::Ping::HasEnabledTargets())
            return std::nullopt;
        PingHistory history;
        for (auto& [host, times] : monitor->GetPingHistory())
            history[host].assign(times.begin(), times.end());
        return history;
    };
    source.serverSupportsPingHistories = [] { return ServerSupportsPingHistories(); };
    return source;
}

void InstallInlineCommandHandlers(CommandDispatcher& dispatcher)
{
    InstallInlineCommandHandlers(dispatcher, DaemonPingDetailsSource());
}

void InstallInlineCommandHandlers(CommandDispatcher& dispatcher, PingDetailsSource ping)
{
    CommandDispatcher* d = &dispatcher;
    const auto requestLineThen = [d](void (*action)(const ns1__Request&))
    {
        return [d, action](const ns1__Request& request)
        {
            LogRequestLine(*d, request);
            action(request);
            return HandlerResult::Continue;
        };
    };

    dispatcher.SetHandler(ns1__Command__CHANGE_USCOREPASSWORD,
                          [d](const ns1__Request& request) { return ChangePassword(*d, request); });
    dispatcher.SetHandler(ns1__Command__CHANGE_USCORETOKEN,
                          [d](const ns1__Request& request) { return ChangeToken(*d, request); });
    dispatcher.SetHandler(ns1__Command__CHANGE_USCOREUNIQUE_USCOREIDENTIFIER,
                          [d](const ns1__Request& request) { return ChangeUniqueIdentifier(*d, request); });
    dispatcher.SetHandler(ns1__Command__CHANGE_USCOREDEVICE_USCORENAME, ChangeDeviceName);
    dispatcher.SetHandler(ns1__Command__ENTER_USCOREMAINTENANCE_USCOREMODE,
                          requestLineThen([](const ns1__Request&) { SetMaintenanceMode(true); }));
    dispatcher.SetHandler(ns1__Command__EXIT_USCOREMAINTENANCE_USCOREMODE,
                          requestLineThen([](const ns1__Request&) { SetMaintenanceMode(false); }));
    dispatcher.SetHandler(ns1__Command__DISABLE_USCOREMONITORING_USCORESERVICE,
                          [d](const ns1__Request& request) { return DisableMonitoringService(*d, request); });
    dispatcher.SetHandler(ns1__Command__ERASE_USCORESERVICE_USCORESETTINGS,
                          [d](const ns1__Request& request)
                          {
                              LogRequestLine(*d, request);
                              EraseServiceSettings(*d);
                              return HandlerResult::Continue;
                          });
    dispatcher.SetHandler(ns1__Command__KILL_USCOREPROCESS,
                          [d](const ns1__Request& request) { return KillProcessCommand(*d, request); });
    dispatcher.SetHandler(ns1__Command__SEND_USCOREWAKEONLAN,
                          requestLineThen(
                              [](const ns1__Request& request) {
                                  WakeOnLan(request.Arguments ? std::optional<std::string>(*request.Arguments)
                                                              : std::nullopt);
                              }));
    dispatcher.SetHandler(ns1__Command__GET_USCORECOMPUTER_USCOREDETAILS,
                          [d, ping = std::move(ping)](const ns1__Request&)
                          { return ComputerDetails(*d, ping); });

    dispatcher.SetHandler(ns1__Command__RELOAD_USCOREGROUP_USCOREPOLICY,
                          [d](const ns1__Request& request)
                          {
                              LogRequestLine(*d, request);
                              d->StartCommandThread(request.Command,
                                                    [] { reload_group_policy_thread(nullptr); });
                              return HandlerResult::Continue;
                          });
    dispatcher.SetHandler(ns1__Command__RELOAD_USCORECUSTOM_USCORECOMMUNICATION_USCOREDATA,
                          [d](const ns1__Request& request)
                          {
                              if (std::atomic_load(&g_agentCommunicationListener))
                                  d->StartCommandThread(request.Command,
                                                        reload_custom_communication_data_thread);
                              return HandlerResult::Continue;
                          });
}
