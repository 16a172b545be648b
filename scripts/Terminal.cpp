#include "scripts/Terminal.h"

#include "common/LogManager.h"
#include "scripts/TerminalText.h"
#include "scripts/TerminalTitleFilter.h"
#include "soap/client/Connection.h"
#include "util/FinishedThreads.h"
#include "util/LogText.h"
#include "util/ProcessSession.h"
#include "util/StringUtils.h"
#include "util/TextSanitizer.h"

#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <unistd.h>
#include <vector>

namespace
{
constexpr int SendAttempts = 3;
// The readers get this long to end their shells when the terminal goes away.
constexpr std::chrono::seconds ReaderShutdownWait{10};
} // namespace

struct Terminal::Session
{
    std::string id;
    // The key as log lines show it: the server's text, escaped and cut.
    std::string logName;
    std::string agentId;
    pid_t pid = -1;
    int inputFd = -1;
    int outputFd = -1;
    // Guarded by Terminal::Shared::mutex.
    bool active = true;
    // The reader's own: the shell ended by itself and was reaped, with what
    // was left in its group.
    bool shellReaped = false;
    // Held while a command line is written, so the reader cannot close the
    // descriptor under the writer (and hand its number to another file).
    std::mutex inputMutex;
};

struct Terminal::Shared
{
    TerminalOptions options;
    std::mutex mutex;
    // Wakes the readers when a session is closed.
    std::condition_variable wake;
    std::map<std::string, std::shared_ptr<Terminal::Session>> sessions;
    std::size_t readers = 0;
    std::condition_variable readerEnded;
    // The readers are joined once they have counted themselves out: a reader's
    // exit clean-up (the TLS library's per-thread state of its uploads) runs
    // after, and must not run beside the process's exit once the terminal is
    // gone.
    Util::FinishedThreads finished;
};

namespace
{
// Reads what is waiting, at most limit bytes of it, through the filter. True
// when the limit stopped the draining before the pipe was empty.
bool Drain(int descriptor, TerminalTitleFilter& filter, std::string& output, std::size_t limit)
{
    char buffer[4096];
    while (output.size() < limit)
    {
        // The filter never makes text longer, so the report stays within the limit.
        const std::size_t room = std::min(sizeof buffer, limit - output.size());
        const ssize_t count = ::read(descriptor, buffer, room);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false; // empty (EAGAIN), end of file or an error: this drain is over
        for (ssize_t i = 0; i < count; ++i)
            filter.Feed(buffer[i], output);
    }
    return true;
}

void EndSession(Terminal::Session& session, std::chrono::milliseconds grace)
{
    {
        std::lock_guard<std::mutex> input(session.inputMutex);
        ::close(session.inputFd);
        session.inputFd = -1;
    }
    ::close(session.outputFd);
    session.outputFd = -1;
    if (!session.shellReaped && !Util::EndProcessGroup(session.pid, grace))
        OVIK_LOG(error) << "Shell " << session.pid << " of terminal " << session.logName << " did not end";
    OVIK_LOG(debug) << "Terminal " << session.logName << " ended";
}

// A shell that ended by itself (the user typed exit) is reaped at once, and
// what it left in its group hung up as a terminal's end would: its session
// stays open, reading nothing more, until it is closed. Kept a zombie, it
// would stand first in the agent's wait for every orphan of the work.
void ReapEndedShell(Terminal::Session& session, std::chrono::milliseconds grace)
{
    if (session.shellReaped || !Util::LeaderEnded(session.pid))
        return;
    session.shellReaped = true;
    if (!Util::EndProcessGroup(session.pid, grace))
        OVIK_LOG(error) << "Shell " << session.pid << " of terminal " << session.logName << " did not end";
    OVIK_LOG(debug) << "The shell of terminal " << session.logName << " ended by itself";
}

void ReadTerminalOutput(const std::shared_ptr<Terminal::Shared>& shared,
                        const std::shared_ptr<Terminal::Session>& session)
{
    const TerminalOptions& options = shared->options;
    TerminalTitleFilter filter;
    // The start of a character that the report size cut off.
    std::string unfinished;
    std::chrono::milliseconds wait = options.firstPoll;
    for (;;)
    {
        {
            std::unique_lock<std::mutex> lock(shared->mutex);
            shared->wake.wait_for(lock, wait, [&] { return !session->active; });
            if (!session->active)
                break;
        }
        std::string output = std::move(unfinished);
        const std::size_t carried = output.size();
        const bool more = Drain(session->outputFd, filter, output, options.maxReportSize);
        // A sequence cut by the end of what was waiting is not finished later;
        // one cut by the report size is.
        if (!more)
            filter.Reset();
        // Kept for the next report only while the shell still writes.
        if (output.size() > carried)
            SplitUnfinishedUtf8(output, unfinished);
        else
            unfinished.clear();
        std::vector<std::string> pieces =
            SplitForReports(ValidUtf8(Util::StripAnsiEscapes(output)), options.maxReportSize);
        for (auto& piece : pieces)
        {
            try
            {
                const TerminalReport report{session->id, session->agentId, std::move(piece)};
                options.send ? options.send(report) : SendTerminalOutput(report);
            }
            catch (const std::exception& error)
            {
                OVIK_LOG(error) << "Failed to send state for terminal " << session->logName << ": "
                                << error.what();
            }
        }
        ReapEndedShell(*session, options.closeGrace);
        wait = more ? std::chrono::milliseconds(0) : options.pollInterval;
    }
    EndSession(*session, options.closeGrace);
}

void RunReader(std::shared_ptr<Terminal::Shared> shared, std::shared_ptr<Terminal::Session> session)
{
    try
    {
        ReadTerminalOutput(shared, session);
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Terminal reader of " << session->logName << " failed: " << error.what();
    }
    session.reset();
    shared->finished.Add(pthread_self());
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->readers;
    }
    shared->readerEnded.notify_all();
}

struct ReaderStart
{
    std::shared_ptr<Terminal::Shared> shared;
    std::shared_ptr<Terminal::Session> session;
};

void* terminal_reader_thread(void* argument)
{
    std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(argument));
    RunReader(std::move(start->shared), std::move(start->session));
    return nullptr;
}
} // namespace

void SendTerminalOutput(const TerminalReport& report)
{
    const std::string name = Util::LogSafeText(report.id);
    OVIK_LOG(debug) << "Sending output from terminal " << name << ": " << report.output.size() << " bytes";
    std::string id = report.id;
    std::string output = report.output;
    ns1__TerminalState state;
    state.InstanceIdentifier = &id;
    state.IsBusy = false;
    state.LastOutput = &output;
    Connection connection;
    for (int attempt = 0; attempt < SendAttempts; ++attempt)
    {
        if (connection.setTerminalState(report.agentId, &state))
            return;
        OVIK_LOG(debug) << "Failed to send state for terminal " << name << " agent id " << report.agentId
                        << " error " << connection.getLastError();
    }
    OVIK_LOG(error) << "Failed " << SendAttempts << " times to send state for terminal " << name
                    << " agent id " << report.agentId << " error " << connection.getLastError();
}

Terminal::Terminal() : Terminal(TerminalOptions{}) {}

Terminal::Terminal(TerminalOptions options) : m_shared(std::make_shared<Shared>())
{
    if (options.shell.empty())
        options.shell = Util::GetTerminalShell();
    m_shared->options = std::move(options);
}

Terminal::~Terminal()
{
    CloseAllTerminals();
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    if (!m_shared->readerEnded.wait_for(lock, ReaderShutdownWait, [this] { return m_shared->readers == 0; }))
        OVIK_LOG(warning) << "Terminal readers still running: " << m_shared->readers;
    lock.unlock();
    m_shared->finished.JoinAll();
}

bool Terminal::StartTerminal(const std::string& id, const std::string& agentId)
{
    m_shared->finished.JoinAll();
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        if (m_shared->sessions.count(id) != 0)
            return true;
        // Readers of closed sessions still count: their shells may still run.
        if (m_shared->readers >= m_shared->options.maxSessions)
        {
            OVIK_LOG(error) << "Error creating terminal: too many terminal sessions ("
                            << m_shared->options.maxSessions << "); refused " << Util::LogSafeText(id);
            return false;
        }
    }
    auto session = std::make_shared<Terminal::Session>();
    session->id = id;
    session->logName = Util::LogSafeText(id);
    OVIK_LOG(debug) << "Start new terminal: " << session->logName;
    session->agentId = agentId;
    try
    {
        const Util::SessionProcess process = Util::StartSessionProcess(m_shared->options.shell, {"-i"});
        session->pid = process.pid;
        session->inputFd = process.input;
        session->outputFd = process.output;
    }
    catch (const std::exception& error)
    {
        OVIK_LOG(error) << "Error creating terminal: " << error.what();
        return false;
    }

    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->sessions[id] = session;
        ++m_shared->readers;
    }
    auto* start = new ReaderStart{m_shared, session};
    if (!Util::StartJoinableThread(terminal_reader_thread, start))
    {
        delete start;
        OVIK_LOG(error) << "Error creating terminal: no thread for its reader";
        {
            std::lock_guard<std::mutex> lock(m_shared->mutex);
            m_shared->sessions.erase(id);
            --m_shared->readers;
        }
        EndSession(*session, m_shared->options.closeGrace);
        return false;
    }
    OVIK_LOG(debug) << "Inserted the new thread: " << session->logName;
    return true;
}

void Terminal::GetState(const std::string& id, const std::string& agentId)
{
    if (!id.empty())
        StartTerminal(id, agentId);
}

void Terminal::RunCommand(const std::string& id, const std::string& agentId, const std::string& command)
{
    std::shared_ptr<Terminal::Session> session;
    if (StartTerminal(id, agentId))
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        const auto found = m_shared->sessions.find(id);
        if (found != m_shared->sessions.end())
            session = found->second;
    }
    if (!session)
    {
        OVIK_LOG(debug) << "Could not write to terminal " << Util::LogSafeText(id);
        return;
    }

    const std::string line = command + "\n";
    OVIK_LOG(debug) << "Writing " << line.size() << " bytes to terminal " << session->logName;
    // Outside the sessions lock: a shell that stops reading holds up only this
    // write, for at most the write time-out, never the readers.
    std::lock_guard<std::mutex> input(session->inputMutex);
    std::size_t written = 0;
    if (session->inputFd < 0 ||
        !Util::WriteWithin(session->inputFd, line, m_shared->options.writeTimeout, written))
        OVIK_LOG(error) << "Could not write command (" << written << " of " << line.size()
                        << " bytes written) to terminal " << session->logName;
}

void Terminal::CloseTerminal(const std::string& id)
{
    const std::string name = Util::LogSafeText(id);
    OVIK_LOG(debug) << "Closing terminal: " << name;
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        const auto found = m_shared->sessions.find(id);
        if (found == m_shared->sessions.end())
            return;
        found->second->active = false;
        m_shared->sessions.erase(found);
        OVIK_LOG(debug) << "Terminal " << name << " closed";
    }
    m_shared->wake.notify_all();
}

void Terminal::CloseAllTerminals()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        for (auto& entry : m_shared->sessions)
            entry.second->active = false;
        m_shared->sessions.clear();
    }
    m_shared->wake.notify_all();
}

std::size_t Terminal::SessionCount() const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    return m_shared->sessions.size();
}

std::optional<pid_t> Terminal::SessionPid(const std::string& id) const
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    const auto found = m_shared->sessions.find(id);
    if (found == m_shared->sessions.end())
        return std::nullopt;
    return found->second->pid;
}
