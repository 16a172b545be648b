#pragma once

// The life of the daemon process: start-up, the publish loop and the orderly
// shutdown. main calls RunDaemon and returns its result.

// The process exit code: 0 after an orderly stop, 1 when start-up failed.
// The build is what the start line names after the version the server gets
// ("10.15+git20261225.145100.610f3237"; empty for none).
int RunDaemon(int argc, char** argv, const char* build = "");

// Loads config.xml and fills in an empty computer name and group; true when
// the file was loaded.
bool LoadConfiguration();

// Removes the staging folder of updates with everything in it.
void RemoveUpdateFolder();

// Whether the arguments ask to stay in the foreground ("--no-daemonize" in any
// position, the program name included).
bool StaysInForeground(int argc, char** argv);
