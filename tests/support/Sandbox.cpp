#include "tests/support/Sandbox.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Test
{
bool InSandbox()
{
    const char* flag = std::getenv("OVIK_SANDBOX");
    return flag != nullptr && std::string(flag) == "1";
}

TempDir::TempDir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ovik-test.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

// The folders this build came from, for a program run by hand: the working
// folder of such a run says nothing about where the fixtures are (read from
// there, the agent's configuration fixture was missing and the agent got an
// empty config.xml, which it refuses, and never registered).
std::filesystem::path SourceDir()
{
    const char* dir = std::getenv("OVIK_SOURCE_DIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path(OVIK_TEST_SOURCE_DIR);
}

std::filesystem::path BinaryDir()
{
    const char* dir = std::getenv("OVIK_BINARY_DIR");
    return dir != nullptr && *dir != '\0' ? std::filesystem::path(dir)
                                          : std::filesystem::path(OVIK_TEST_BINARY_DIR);
}

std::filesystem::path AgentProgram()
{
    const char* program = std::getenv("OVIK_TEST_AGENT");
    return program != nullptr && *program != '\0' ? std::filesystem::path(program)
                                                  : BinaryDir() / "daemon" / "ovik";
}

bool AgentIsInstrumented()
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return true;
#else
    const char* program = std::getenv("OVIK_TEST_AGENT");
    return program != nullptr && *program != '\0';
#endif
}

int Rounds(int rounds)
{
    return AgentIsInstrumented() ? std::min(rounds, 1) : rounds;
}

std::string ReadAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteAll(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}
} // namespace Test
