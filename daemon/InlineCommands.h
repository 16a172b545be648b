#pragma once

// The commands the dispatcher runs itself on the main thread (credentials,
// identity, name, maintenance, disabling and erasing the agent, killing a
// process, Wake-on-LAN, the computer details record) and the small threads
// that only hand one call to a long-lived service.
//
//   InstallInlineCommandHandlers(DaemonCommandDispatcher());

#include "core/InventoryQueries.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CommandDispatcher;
class ns1__ComputerDetails;
namespace Util
{
class PinnedProcess;
}

// Separates the request identifier from the new password or token.
constexpr const char* CredentialSeparator = "[>x1x2x3x4x5<]";

// Round-trip times in milliseconds per ping target, oldest first, in
// ascending order of the target.
using PingHistory = std::map<std::string, std::vector<std::int64_t>>;

// What the computer details need of the ping monitor.
struct PingDetailsSource
{
    // The history when a monitor with enabled targets exists; empty otherwise.
    // May throw.
    std::function<std::optional<PingHistory>()> enabledHistory;
    // Whether the server takes one time per target (it is asked each time).
    std::function<bool()> serverSupportsPingHistories;
};

// The daemon's ping monitor, read through one accessor that copes with its absence.
PingDetailsSource DaemonPingDetailsSource();

void InstallInlineCommandHandlers(CommandDispatcher& dispatcher);
void InstallInlineCommandHandlers(CommandDispatcher& dispatcher, PingDetailsSource ping);

// The leading decimal number of text as strtol reads it (blanks, a sign),
// 0 when there is none; values beyond 32 bits are cut to the nearest limit.
std::int32_t LeadingInt32(const std::string& text);

// The process identifier of KILL_PROCESS, or empty when the text holds no
// number or one that names no single process: <= 1 or beyond 32 bits.
std::optional<std::int32_t> ParseKillTarget(const std::string& text);

// SIGTERM, then SIGKILL after the grace period unless the process ended,
// each refused when the number is the agent or one of its threads. A process
// pinned when the command came gets both or nothing: once it has ended, that
// is logged and nothing is sent, whatever has the number now.
void KillProcess(Util::PinnedProcess& process, std::chrono::milliseconds grace = std::chrono::seconds(2));
void KillProcess(std::int32_t processId, std::chrono::milliseconds grace = std::chrono::seconds(2));

// The computer details record and the texts and list it points to, alive together.
class ComputerDetailsRecord
{
  public:
    ComputerDetailsRecord();
    ~ComputerDetailsRecord();
    ComputerDetailsRecord(const ComputerDetailsRecord&) = delete;
    ComputerDetailsRecord& operator=(const ComputerDetailsRecord&) = delete;

    ns1__ComputerDetails* Get() { return m_record.get(); }

  private:
    struct Storage;
    std::unique_ptr<ns1__ComputerDetails> m_record;
    std::unique_ptr<Storage> m_storage;
    friend std::unique_ptr<ComputerDetailsRecord> BuildComputerDetails(const std::string&,
                                                                       const PingDetailsSource&);
};

// Filled from the shared monitoring values, the configuration, the feature
// flags and the ping monitor.
std::unique_ptr<ComputerDetailsRecord> BuildComputerDetails(const std::string& computerId,
                                                            const PingDetailsSource& ping);

// The thread bodies.
void acknowledge_command_thread(const std::string& computerId, std::int32_t requestId,
                                const Core::ConnectionMaker& connect);
void send_computer_details_thread(const std::string& computerId, ComputerDetailsRecord& record,
                                  const Core::ConnectionMaker& connect);
void reload_custom_communication_data_thread();
