#pragma once

#include "tests/support/FakeUtilFactory.h"
#include "tests/support/Sandbox.h"

#include <filesystem>
#include <string>

namespace Test
{
inline const std::string kDmiDecodePath = "/usr/sbin/dmidecode";

// Puts dmidecode on the fake search path and answers its runs with the outputs
// recorded in tests/fixtures/data/dmi/<machine>: tN.txt for "-t N", H<handle>.txt
// for "-H <handle>".
inline void LoadDmiMachine(FakeSystem& system, const std::string& machine)
{
    system.SetExecutable("dmidecode", kDmiDecodePath);
    system.Answer(kDmiDecodePath, {"--version"}, "3.4\n");
    const auto folder = SourceDir() / "tests/fixtures/data/dmi" / machine;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
    {
        const auto stem = entry.path().stem().string();
        const auto content = ReadAll(entry.path());
        if (stem[0] == 't')
            system.Answer(kDmiDecodePath, {"-t", stem.substr(1)}, content);
        else if (stem[0] == 'H')
            system.Answer(kDmiDecodePath, {"-H", stem.substr(1)}, content);
    }
}
} // namespace Test
