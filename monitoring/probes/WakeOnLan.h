#pragma once

// Wake-on-LAN: one magic packet by UDP broadcast.

#include <cstddef>
#include <cstdint>

// Six bytes 0xFF, then the target's six MAC bytes sixteen times.
constexpr std::size_t MagicPacketSize = 102;

// Sends the magic packet for mac (six two-digit hexadecimal groups separated by
// colons, as 00:11:22:33:44:55) to address:port; address is an IPv4 address in
// network byte order, port in host byte order. 0 when it was sent; -1 after a
// message on standard error when the text is not such an address or the
// socket fails.
int send_wake_on_lan(const char* mac, std::uint16_t port, std::uint32_t address);
