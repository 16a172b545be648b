#include "updater/AgentUnitPatch.h"

#include "tests/support/Sandbox.h"
#include "tests/updater/FakeActions.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
const std::string kPatch = "[Service]\nKillMode=process\n";
const std::string kSetsIt =
    "[Unit]\nDescription=agent\n[Service]\nExecStart=/usr/sbin/ovik\nKillMode=process\n";

struct PatchCase
{
    const char* name;
    std::optional<std::string> unit; // no value: no unit file
    std::map<std::string, std::string> dropIns;
    bool expectPatch;
    std::map<std::string, std::string> expectDropIns; // empty: no drop-in folder at all
    std::vector<std::string> expectLogs;
};

mode_t ModeOf(const fs::path& path)
{
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

std::map<std::string, std::string> ReadFolder(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(folder))
        return files;
    for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = ::Test::ReadAll(entry.path());
    return files;
}

TEST(AgentUnitPatch, LeavesTheUnitPatchedExactlyOnceAndKeepsOtherDropIns)
{
    const std::string notRequired = "Agent service file patching is not required";
    const std::string cleaning = "Cleaning Agent service file patch from previous version";
    const std::string patching = "Patch agent service file";
    const std::vector<PatchCase> cases = {
        {"missing unit", std::nullopt, {}, true, {{"override.conf", kPatch}}, {patching}},
        {"unit without the setting",
         "[Service]\nExecStart=/x\n",
         {},
         true,
         {{"override.conf", kPatch}},
         {patching}},
        {"setting present, no drop-in", kSetsIt, {}, false, {}, {notRequired}},
        {"setting present, old patch",
         kSetsIt,
         {{"override.conf", kPatch}},
         false,
         {},
         {notRequired, cleaning}},
        {"setting present, old patch beside another drop-in",
         kSetsIt,
         {{"override.conf", kPatch}, {"limits.conf", "[Service]\nLimitNOFILE=4096\n"}},
         false,
         {{"limits.conf", "[Service]\nLimitNOFILE=4096\n"}},
         {notRequired, cleaning}},
        {"setting present, only another drop-in",
         kSetsIt,
         {{"limits.conf", "x"}},
         false,
         {{"limits.conf", "x"}},
         {notRequired}},
        {"blanks around the setting", "[Service]\n  KillMode = process  \n", {}, false, {}, {notRequired}},
        {"commented out with #",
         "[Service]\n#KillMode=process\n",
         {},
         true,
         {{"override.conf", kPatch}},
         {patching}},
        {"commented out with ;",
         "[Service]\n; KillMode=process\n",
         {},
         true,
         {{"override.conf", kPatch}},
         {patching}},
        {"overridden later",
         "[Service]\nKillMode=process\nKillMode=mixed\n",
         {},
         true,
         {{"override.conf", kPatch}},
         {patching}},
        {"in another section",
         "[Unit]\nKillMode=process\n[Service]\nExecStart=/x\n",
         {},
         true,
         {{"override.conf", kPatch}},
         {patching}},
        // What "systemctl edit" wrote is the administrator's, whatever the
        // unit says: kept, and ours comes after it where it is needed.
        {"the administrator's override, the mode missing",
         "[Service]\n",
         {{"override.conf", "[Service]\nEnvironment=ADMIN_MARK=1\nNice=5\n"},
          {"env.conf", "[Service]\nEnvironment=A=1\n"}},
         true,
         {{"override.conf", "[Service]\nEnvironment=ADMIN_MARK=1\nNice=5\n"},
          {"override.ovik.conf", kPatch},
          {"env.conf", "[Service]\nEnvironment=A=1\n"}},
         {patching}},
        {"the administrator's override changes the mode",
         "[Service]\n",
         {{"override.conf", "[Service]\nKillMode=mixed\nRestart=always\n"}},
         true,
         {{"override.conf", "[Service]\nKillMode=mixed\nRestart=always\n"}, {"override.ovik.conf", kPatch}},
         {patching}},
        {"setting present, the administrator's override",
         kSetsIt,
         {{"override.conf", "[Service]\nEnvironment=ADMIN_MARK=1\n"}},
         false,
         {{"override.conf", "[Service]\nEnvironment=ADMIN_MARK=1\n"}},
         {notRequired}},
        {"setting present, the administrator's override beside our late patch",
         kSetsIt,
         {{"override.conf", "[Service]\nEnvironment=ADMIN_MARK=1\n"}, {"override.ovik.conf", kPatch}},
         false,
         {{"override.conf", "[Service]\nEnvironment=ADMIN_MARK=1\n"}},
         {notRequired, cleaning}},
        {"setting present, an override that only looks like ours",
         kSetsIt,
         {{"override.conf", kPatch + "\n"}},
         false,
         {{"override.conf", kPatch + "\n"}},
         {notRequired}},
        // Drop-ins apply in the order of their names, the last setting wins:
        // ours must come after any other that sets the mode.
        {"setting present, a later drop-in changes it",
         kSetsIt,
         {{"zz-kill.conf", "[Service]\nKillMode=mixed\n"}},
         true,
         {{"zz-kill.conf", "[Service]\nKillMode=mixed\n"}, {"zz-kill.ovik.conf", kPatch}},
         {patching}},
        {"setting present, an earlier drop-in changes it",
         kSetsIt,
         {{"kill.conf", "[Service]\nKillMode=control-group\n"}},
         true,
         {{"kill.conf", "[Service]\nKillMode=control-group\n"}, {"override.conf", kPatch}},
         {patching}},
        {"setting missing, another drop-in sets it",
         "[Service]\nExecStart=/x\n",
         {{"kill.conf", "[Service]\nKillMode=process\n"}},
         false,
         {{"kill.conf", "[Service]\nKillMode=process\n"}},
         {notRequired}},
        {"a later drop-in that systemd does not read",
         kSetsIt,
         {{"zz-kill.conf.off", "[Service]\nKillMode=mixed\n"}},
         false,
         {{"zz-kill.conf.off", "[Service]\nKillMode=mixed\n"}},
         {notRequired}},
        {"our late patch no longer needed",
         kSetsIt,
         {{"zz-kill.ovik.conf", kPatch}, {"override.conf", kPatch}},
         false,
         {},
         {notRequired, cleaning}},
    };
    for (const auto& c : cases)
    {
        ::Test::TempDir dir;
        Updater::Paths paths;
        paths.daemonUnitFile = (dir / "ovik.service").string();
        const fs::path dropIn = paths.daemonUnitFile + ".d";
        if (c.unit)
            ::Test::WriteAll(paths.daemonUnitFile, *c.unit);
        if (!c.dropIns.empty())
        {
            fs::create_directory(dropIn);
            chmod(dropIn.c_str(), 0700);
            for (const auto& [name, content] : c.dropIns)
                ::Test::WriteAll(dropIn / name, content);
        }
        ::Test::FakeActions fake;

        Updater::PatchAgentServiceFile(paths, fake.Make());

        EXPECT_EQ(ReadFolder(dropIn), c.expectDropIns) << c.name;
        if (c.expectDropIns.empty())
        {
            EXPECT_FALSE(fs::exists(dropIn)) << c.name;
        }
        std::vector<std::string> logged;
        for (const auto& entry : fake.logs)
            logged.push_back(entry.second);
        EXPECT_EQ(logged, c.expectLogs) << c.name;
        EXPECT_EQ(fake.CommandLines(), c.expectPatch ? std::vector<std::string>{"systemctl daemon-reload"}
                                                     : std::vector<std::string>{})
            << c.name;
        if (c.expectPatch)
        {
            EXPECT_EQ(ModeOf(dropIn), 0755u) << c.name;
            for (const auto& [name, content] : c.expectDropIns)
                if (content == kPatch)
                {
                    EXPECT_EQ(ModeOf(dropIn / name), 0644u) << c.name;
                    EXPECT_EQ(fs::file_size(dropIn / name), 27u) << c.name;
                }
        }
    }
}

TEST(AgentUnitPatch, NeverWritesThroughALinkedDropIn)
{
    ::Test::TempDir dir;
    Updater::Paths paths;
    paths.daemonUnitFile = (dir / "ovik.service").string();
    const fs::path dropIn = paths.daemonUnitFile + ".d";
    fs::create_directory(dropIn);
    ::Test::WriteAll(dir / "elsewhere", "keep me");
    ::Test::WriteAll(dir / "elsewhere too", "keep me too");
    fs::create_symlink(dir / "elsewhere", dropIn / "override.conf");
    fs::create_symlink(dir / "elsewhere too", dropIn / "override.ovik.conf");
    ::Test::FakeActions fake;

    Updater::PatchAgentServiceFile(paths, fake.Make());
    Updater::PatchAgentServiceFile(paths, fake.Make());

    // The administrator's link stays; ours replaces the link at its own name.
    EXPECT_TRUE(fs::is_symlink(dropIn / "override.conf"));
    EXPECT_FALSE(fs::is_symlink(dropIn / "override.ovik.conf"));
    EXPECT_EQ(::Test::ReadAll(dropIn / "override.ovik.conf"), kPatch);
    EXPECT_EQ(::Test::ReadAll(dir / "elsewhere"), "keep me");
    EXPECT_EQ(::Test::ReadAll(dir / "elsewhere too"), "keep me too");
    EXPECT_EQ(ReadFolder(dropIn).size(), 2u);
}
} // namespace
