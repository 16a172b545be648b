#pragma once

#include <cstdint>
#include <string>

// The raw messages of the server exchange, written to "traffic_inbound.log" and
// "traffic_outbound.log" when the configuration asks for them. Secrets never
// reach the files: see RedactTraffic.
namespace TrafficLog
{
constexpr const char* Folder = "/var/log/ovik";
constexpr const char* InboundFile = "traffic_inbound.log";
constexpr const char* OutboundFile = "traffic_outbound.log";
// A log bigger than this is emptied when a connection opens it.
constexpr std::int64_t MaxSize = 10485759;

// Opens (creating with mode 0600, never through a symbolic link) the log for
// appending, emptied first when it outgrew MaxSize. "Inbound" or "Outbound"
// names the direction in the line logged when the size cannot be read. A
// close-on-exec descriptor, or -1 when the file cannot be opened.
int Open(const std::string& folder, const std::string& fileName, const char* direction);

// The message with the values of the Authorization and Proxy-Authorization
// headers, the texts of every password and Jwt element, the group policy
// message (it holds the secrets of integrations) and the arguments of
// change-password and change-token commands replaced by "***".
std::string Redact(const std::string& message);

// Appends the redacted message in one write, so that connections of other
// threads logging to the same file never interleave inside a message.
void Append(int fd, const std::string& message);
} // namespace TrafficLog
