#pragma once

// Finds processes by the kernel's short name of their program (the comm file
// under /proc: at most 15 characters, so a longer program name matches only in
// its shortened form).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// True for the empty text and for a text of the digits 0..9 only.
bool is_all_digits(const std::string& text);

// The identifiers of every process whose name's first word equals name, in
// directory order; an empty list when none does. Empty (after a message on
// standard error) when the process folder cannot be read. procRoot is the
// folder of the process entries (tests give a folder of their own).
std::optional<std::vector<std::int32_t>> find_pids_by_name(const std::string& name,
                                                           const std::string& procRoot = "/proc/");
