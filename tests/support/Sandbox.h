#pragma once

#include <filesystem>
#include <string>

namespace Test
{
// True inside tests/sandbox.sh, where the fixed root folders are private tmpfs
// mounts. Tests that write to /etc/ovik, /var/ovik or /var/log/ovik must check
// this first and refuse to run otherwise.
bool InSandbox();

// A fresh folder under the system's temporary folder, removed with its content
// when the object dies.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Source tree root (for fixtures under tests/fixtures) and build tree root.
std::filesystem::path SourceDir();
std::filesystem::path BinaryDir();
// The agent the end-to-end tests run: the build tree's, or the one that
// OVIK_TEST_AGENT names (the thread pass runs an instrumented agent under the
// suite's own test programs).
std::filesystem::path AgentProgram();
// Whether that agent is built with a sanitizer, whose shadow memory grows with
// every allocation.
bool AgentIsInstrumented();
// How many times a case repeats a race: `rounds` against the real agent, once
// against an instrumented one. There each round costs several times as much,
// in both sanitizer passes, and what those passes are for is their checks,
// which one round already runs, not the race's odds.
int Rounds(int rounds);

std::string ReadAll(const std::filesystem::path& path);
void WriteAll(const std::filesystem::path& path, const std::string& content);
} // namespace Test

// Skips the current test unless it runs inside the sandbox.
#define OVIK_REQUIRE_SANDBOX()                                                                     \
    do {                                                                                           \
        if (!::Test::InSandbox())                                                                  \
            GTEST_SKIP() << "needs the root-path sandbox (tests/sandbox.sh)";                      \
    } while (0)
