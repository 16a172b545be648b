#pragma once

// SEND_WAKEONLAN: one magic packet per MAC address to port 9 of every IPv4
// broadcast address of this computer's interfaces, as the data collection
// pass last saw them (UpdateBroadcastAddresses in daemon/RecordHelpers.h).

#include <optional>
#include <string>
#include <vector>

constexpr unsigned short WakeOnLanPort = 9;

// Splits the comma-separated list (empty items skipped, blanks kept) and
// wakes each address through every known broadcast address. A MAC text
// without colons that is too short for them throws std::out_of_range: the
// items after it are not tried.
void WakeOnLan(const std::optional<std::string>& macList);
// The same over a given list of broadcast addresses.
void WakeOnLan(const std::optional<std::string>& macList, const std::vector<std::string>& addresses);

// Sends the packet for one MAC text to each address (dotted IPv4 text; empty
// ones are skipped). A MAC text without any colon gets them inserted first,
// so 001122AABBCC is sent as 00:11:22:AA:BB:CC.
void SendMagicPacket(std::string mac, const std::vector<std::string>& addresses);
