#pragma once

#include "updater/Updater.h"

#include <string>

namespace Updater
{
inline constexpr const char* kDropInFileName = "override.conf";
inline constexpr const char* kDropInContent = "[Service]\nKillMode=process\n";

// Makes sure stopping the daemon's unit ends only its main process, so the
// updater that the daemon started survives "systemctl stop".
void PatchAgentServiceFile(const Paths& paths, const Actions& actions);

// The whole file, or "" when it cannot be read.
std::string ReadWholeFile(const std::string& path);

// True when the unit text's [Service] section, read as systemd reads it (comments
// ignored, the last assignment wins), sets KillMode=process.
bool SetsKillModeProcess(const std::string& unitText);

// Removes our own drop-in files from the folder ("override.conf" and the
// late-sorting ones PatchAgentServiceFile may write, each only when it holds
// exactly what we write), and the folder when that leaves it empty. Drop-ins
// of others stay, an administrator's "override.conf" among them.
void RemovePreviousPatch(const std::string& dropInDir, const Actions& actions);
void CreateDropInDirectory(const std::string& dropInDir);
// Replaces the file atomically (a link at the path is replaced, not followed).
void WriteDropInFile(const std::string& path, const std::string& content);
} // namespace Updater
