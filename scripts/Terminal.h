#pragma once

// The remote terminal: one interactive shell per session key, fed the server's
// command lines, its output reported back with SetTerminalState.
//
//   auto terminal = std::make_shared<Terminal>();
//   terminal->RunCommand("T1", computerId, "uptime"); // starts the shell first
//   terminal->CloseTerminal("T1");                    // its reader ends the shell
//
// Each session has one reader thread. It polls the shell's output (first after
// a second, then every three), drops window-title sequences and escape codes,
// and sends what it found in reports of at most maxReportSize bytes, in order.
// A shell that ends by itself is reaped by its reader, with what it left in
// its group; its session stays open, sending nothing more, until it is closed.
// Terminal input and output never reach the log: it names sessions and counts
// bytes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

struct TerminalReport
{
    std::string id;      // the session key
    std::string agentId; // the computer identifier the session was opened with
    std::string output;  // cleaned shell output
};

// One SetTerminalState through a new connection, three attempts back to back.
void SendTerminalOutput(const TerminalReport& report);

struct TerminalOptions
{
    // Empty: the first of /bin/bash, /bin/csh, else /bin/sh.
    std::string shell;
    std::chrono::milliseconds firstPoll{1000};
    std::chrono::milliseconds pollInterval{3000};
    // How long a command line may wait for a shell that does not read.
    std::chrono::milliseconds writeTimeout{5000};
    // How long a closed shell gets after the hang-up before it is killed.
    std::chrono::milliseconds closeGrace{3000};
    std::size_t maxReportSize = 64 * 1024;
    // Each session is a shell and a thread: a server that opens a thousand
    // cannot exhaust the computer.
    std::size_t maxSessions = 32;
    // Empty: SendTerminalOutput. Called on the session's reader thread.
    std::function<void(const TerminalReport&)> send;
};

class Terminal
{
  public:
    Terminal();
    explicit Terminal(TerminalOptions options);
    // Closes every session and waits a bounded time for the readers to end
    // their shells.
    virtual ~Terminal();
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Makes sure session id exists; false when its shell could not be started.
    bool StartTerminal(const std::string& id, const std::string& agentId);
    // Starts the session when id is not empty; its reader reports the prompt.
    void GetState(const std::string& id, const std::string& agentId);
    // Starts the session when needed and writes command and one "\n" to it.
    void RunCommand(const std::string& id, const std::string& agentId, const std::string& command);
    // Forgets the session; its reader ends the shell and everything it started.
    void CloseTerminal(const std::string& id);
    void CloseAllTerminals();

    std::size_t SessionCount() const;
    // The shell's process identifier (its process group too), for diagnostics.
    std::optional<pid_t> SessionPid(const std::string& id) const;

    // The terminal's state, and one shell's, shared with the reader threads.
    struct Shared;
    struct Session;

  private:
    std::shared_ptr<Shared> m_shared;
};
