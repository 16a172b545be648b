#include "core/TrackableCommandHandler.h"

#include "common/LogManager.h"
#include "core/ICommandExecutor.h"
#include "core/ICoreFactory.h"
#include "core/INetwork.h"
#include "util/LogText.h"
#include "util/ProcessGroups.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <stdexcept>

namespace Core
{
namespace
{
constexpr auto PurgeInterval = std::chrono::hours(1);
constexpr auto KeepFinished = std::chrono::hours(24);
constexpr const char* AgentStopping = "Agent is stopping";

CommandType TypeOfServerCode(unsigned int code)
{
    switch (code)
    {
    case 342: // EXECUTE_SHELL
        return CommandType::ExecuteShell;
    case 340: // EXECUTE_FILE
        return CommandType::ExecuteFile;
    case 341: // CLOSE_APPLICATION
        return CommandType::CloseApplication;
    case 353: // WF_DELETE_FILE
        return CommandType::DeleteFile;
    case 352: // WF_UNZIP_FILE
        return CommandType::UnzipFile;
    case 339: // GET_URL
        return CommandType::GetUrl;
    default:
        return CommandType(0);
    }
}

std::string FirstListItem(const std::string& text)
{
    const auto items = Util::ParseLengthPrefixedList(text, 1);
    return items.empty() ? std::string() : items.front();
}
} // namespace

std::optional<TrackableCommand> DecodeTrackableCommand(const std::string& argument)
{
    const auto items = Util::ParseLengthPrefixedList(Util::ReplaceUnicodeSpaces(argument));
    if (items.size() < 3)
        return std::nullopt;
    const std::optional<unsigned int> code = Util::ParseUInt(items[1]);
    if (!code)
        return std::nullopt;
    return TrackableCommand{items[0], TypeOfServerCode(*code), items[2]};
}

TrackableCommandHandler::TrackableCommandHandler(const ICoreFactory& factory,
                                                 const std::shared_ptr<ICommandExecutor>& executor,
                                                 const ComputerIdSource& computerId, Clock clock)
    : m_network(factory.CreateNetwork()), m_executor(executor), m_computerId(computerId),
      m_clock(clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); }),
      m_lastPurge(m_clock())
{
}

TrackableCommandHandler::~TrackableCommandHandler()
{
    Stop();
}

void TrackableCommandHandler::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    if (m_worker.joinable())
        m_worker.join();
}

bool TrackableCommandHandler::Stop(std::chrono::milliseconds timeout)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        // The worker and Stop are both started from the owner's thread, so
        // m_worker does not change under this wait.
        if (m_worker.joinable() && !m_workerEnded.wait_for(lock, timeout, [this] { return m_workerDone; }))
            return false;
    }
    if (m_worker.joinable())
        m_worker.join();
    return true;
}

void TrackableCommandHandler::RunWorker()
{
    ProcessCommandQueue();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_workerDone = true;
    }
    m_workerEnded.notify_all();
}

TrackableCommandEntry TrackableCommandHandler::MakeFailedCommandEntry(const std::string& id,
                                                                      const std::string& message) const
{
    OVIK_LOG(error) << "Command id " << Util::LogSafeText(id) << ": " << message;
    TrackableCommandEntry entry;
    entry.id = id;
    entry.outcome = false;
    entry.output = message;
    entry.started = true;
    entry.finishedAt = m_clock();
    return entry;
}

void TrackableCommandHandler::Insert(TrackableCommandEntry entry)
{
    const std::string id = entry.id;
    m_commands.emplace(id, std::move(entry));
}

void TrackableCommandHandler::QueueCommand(const std::string& argument)
{
    try
    {
        const auto command = DecodeTrackableCommand(argument);
        // An entry without identifier could never be asked for nor run.
        if (!command || command->id.empty())
        {
            auto entry = MakeFailedCommandEntry(command ? std::string() : FirstListItem(argument),
                                                "Failed to start trackable command. Parsing failure");
            std::lock_guard<std::mutex> lock(m_mutex);
            Insert(std::move(entry));
            return;
        }
        if (command->type == CommandType(0))
        {
            auto entry =
                MakeFailedCommandEntry(command->id, "Failed to start trackable command. Unsupported command");
            std::lock_guard<std::mutex> lock(m_mutex);
            Insert(std::move(entry));
            return;
        }
        // The parameters may hold anything (scripts, credentials): only their size is logged.
        OVIK_LOG(debug) << "Received trackable command with id " << Util::LogSafeText(command->id) << " ("
                        << CommandTypeName(command->type) << "), " << command->parameters.size()
                        << " bytes of parameters";
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            TrackableCommandEntry entry;
            entry.id = command->id;
            entry.type = command->type;
            entry.parameters = command->parameters;
            Insert(std::move(entry));
            if (m_running || m_stopping)
                return;
            m_running = true;
        }
        // The previous worker has cleared running, so it has ended or is ending.
        if (m_worker.joinable())
            m_worker.join();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_workerDone = false;
        }
        m_worker = std::thread(&TrackableCommandHandler::RunWorker, this);
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Failed to queue trackable command: " << error.what();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
}

void TrackableCommandHandler::ProcessCommandQueue()
{
    for (;;)
    {
        std::string id;
        CommandType type{};
        std::string parameters;
        std::shared_ptr<ICommandExecutor> executor;
        bool stopping = false;
        try
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            auto next = m_commands.begin();
            while (next != m_commands.end() && next->second.started)
                ++next;
            if (next == m_commands.end())
            {
                m_running = false;
                return;
            }
            TrackableCommandEntry& entry = next->second;
            entry.started = true;
            id = entry.id;
            type = entry.type;
            parameters = entry.parameters;
            executor = std::atomic_load(&m_executor);
            // The agent's stop has begun before Stop is called (it ends the
            // children first): a further command would only be killed.
            stopping = m_stopping || Util::ProcessGroups::Stopping();
            if (!executor || stopping)
            {
                // Taken but never run: finished, so a status request gets an answer.
                entry.outcome = false;
                entry.output = AgentStopping;
                entry.finishedAt = m_clock();
                if (stopping)
                {
                    m_running = false;
                    return;
                }
            }
            else
                OVIK_LOG(info) << "Executing trackable command " << Util::LogSafeText(id) << " ("
                               << CommandTypeName(type) << ") now";
        }
        catch (const std::exception&)
        {
            OVIK_LOG(error) << "Failed to schedule next trackable command";
            std::lock_guard<std::mutex> lock(m_mutex);
            m_running = false;
            return;
        }

        if (executor)
        {
            const CommandExecutionResult result = executor->Execute(type, parameters);
            try
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto found = m_commands.find(id);
                if (found == m_commands.end())
                    OVIK_LOG(error) << "Failed to store command execution result - command expired";
                else
                {
                    TrackableCommandEntry& entry = found->second;
                    entry.finishedAt = m_clock();
                    if (result.status == CommandExecutionStatus::Success)
                    {
                        entry.outcome = true;
                        entry.output = result.message;
                    }
                    else
                    {
                        entry.outcome = false;
                        entry.missingCommand = result.status == CommandExecutionStatus::Unsupported;
                    }
                }
            }
            catch (const std::exception& error)
            {
                OVIK_LOG(error) << "Failed to store command execution result - " << error.what();
            }
        }
        ReportCommandStatus(id);
    }
}

void TrackableCommandHandler::ReportCommandStatus(const std::string& commandId)
{
    try
    {
        TrackableCommandReport report;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto found = m_commands.find(commandId);
            if (found == m_commands.end())
            {
                OVIK_LOG(error) << "Failed to report command status for '" << Util::LogSafeText(commandId)
                                << "' - command expired";
                return;
            }
            report.id = commandId;
            report.outcome = found->second.outcome;
            report.output = found->second.output;
            report.missingCommand = found->second.missingCommand;
        }
        if (!m_network)
            throw std::runtime_error("Internal Agent failure");
        if (!m_network->SendTrackableCommandOutcome(m_computerId(), report))
            throw std::runtime_error("Request unsuccessful");
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Failed to report command status for '" << Util::LogSafeText(commandId) << "' - "
                        << Util::LogSafeText(error.what());
    }
}

void TrackableCommandHandler::PurgeExpiredCommands()
{
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = m_clock();
        if (now - m_lastPurge < PurgeInterval)
            return;
        m_lastPurge = now;
        for (auto it = m_commands.begin(); it != m_commands.end();)
        {
            const auto& finishedAt = it->second.finishedAt;
            if (finishedAt && now - *finishedAt > KeepFinished)
                it = m_commands.erase(it);
            else
                ++it;
        }
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Failed to purge trackable commands: " << error.what();
    }
}

std::optional<TrackableCommandEntry> TrackableCommandHandler::Entry(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_commands.find(id);
    if (found == m_commands.end())
        return std::nullopt;
    return found->second;
}

bool TrackableCommandHandler::IsStopping() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stopping;
}
} // namespace Core
