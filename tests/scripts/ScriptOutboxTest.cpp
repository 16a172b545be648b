// The script outbox on its own: what an earlier run left unended is answered
// at the next open, the disk budget takes the oldest rows (each logged) or the
// output of one too large, and a damaged database is put aside, not trusted.

#include "scripts/ScriptOutbox.h"

#include "scripts/ScriptOutputs.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Sandbox.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::HasSubstr;

namespace
{
Scripts::OutboxRecord AdHoc(int phase, const std::string& id, const std::string& output = "out")
{
    Scripts::OutboxRecord record;
    record.kind = Scripts::OutboxRecord::AdHoc;
    record.phase = phase;
    record.accountId = "7";
    record.executionId = id;
    record.uuid = "u-" + id;
    record.state = phase == Scripts::OutboxRecord::Ended ? 2 : 0;
    record.output = output;
    record.variables.push_back(
        {1, "V", phase == Scripts::OutboxRecord::Ended ? "value" : "", 0, true, false});
    return record;
}

Scripts::OutboxRecord Task(int phase, std::int64_t execution, bool ended = false)
{
    Scripts::OutboxRecord record;
    record.kind = Scripts::OutboxRecord::Task;
    record.phase = phase;
    record.taskId = 12;
    record.taskExecutionId = execution;
    record.uuid = "t1";
    record.sequence = 2;
    record.taskEnded = ended;
    return record;
}

std::shared_ptr<Scripts::ScriptOutputs>
Outputs(std::size_t budget = Scripts::ScriptOutputs::DefaultDiskBudget)
{
    return std::make_shared<Scripts::ScriptOutputs>(std::filesystem::path(), budget);
}
} // namespace

TEST(ScriptOutbox, WhatAnEarlierRunLeftUnendedIsAnsweredAtTheNextOpen)
{
    ::Test::TempDir dir;
    const auto file = dir / "outbox.db";
    {
        Scripts::ScriptOutbox outbox(file, Outputs());
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Waiting, "waiting"), "w"), 0);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Running, "running"), "r"), 0);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "ended"), "e"), 0);
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Waiting, 1), "tw"), 0);
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Running, 2), "tr"), 0);
        // A task whose last script ended takes the place of its running row.
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Running, 3), "tr"), 0);
        EXPECT_NE(outbox.Add(Task(Scripts::OutboxRecord::Ended, 3, true), "te"), 0);
        EXPECT_EQ(outbox.Rows(), 6u);
    }
    EXPECT_EQ(std::filesystem::status(file).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ::Test::LogCapture log;
    Scripts::ScriptOutbox outbox(file, Outputs());
    EXPECT_EQ(outbox.LeftByEarlierRun(), 7);
    struct Expected
    {
        int kind;
        std::string id;
        int state;
        std::int64_t exitCode;
        bool taskEnded;
        std::string output;
        bool valueLost;
    };
    const std::vector<Expected> expected = {
        {0, "waiting", 3, -1, false, Scripts::ScriptOutbox::NotStartedOutput, false},
        {0, "running", 1, -1, false, Scripts::ScriptOutbox::CrashOutput, true},
        {0, "ended", 2, 0, false, "out", false},
        {1, "1", 0, Scripts::ScriptOutbox::NotExecutedStatus, true, Scripts::ScriptOutbox::NotStartedOutput,
         false},
        {1, "2", 0, Scripts::ScriptOutbox::CrashStatus, true, Scripts::ScriptOutbox::CrashOutput, false},
        {1, "3", 0, 0, true, "", false},
    };
    std::vector<std::int64_t> ids =
        outbox.Ended(Scripts::OutboxRecord::AdHoc, 0, outbox.LeftByEarlierRun(), 10);
    const auto tasks = outbox.Ended(Scripts::OutboxRecord::Task, 0, outbox.LeftByEarlierRun(), 10);
    ids.insert(ids.end(), tasks.begin(), tasks.end());
    ASSERT_EQ(ids.size(), expected.size());
    for (std::size_t i = 0; i < ids.size(); ++i)
    {
        SCOPED_TRACE(expected[i].id);
        const auto record = outbox.Read(ids[i]);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->phase, Scripts::OutboxRecord::Ended);
        EXPECT_EQ(record->kind == 0 ? record->executionId : std::to_string(record->taskExecutionId),
                  expected[i].id);
        EXPECT_EQ(record->exitCode, expected[i].exitCode);
        EXPECT_EQ(record->output, expected[i].output);
        if (record->kind == 0)
        {
            EXPECT_EQ(record->state, expected[i].state);
            ASSERT_EQ(record->variables.size(), 1u);
            EXPECT_EQ(record->variables[0].lost, expected[i].valueLost);
        }
        else
            EXPECT_EQ(record->taskEnded, expected[i].taskEnded);
    }
    EXPECT_EQ(outbox.FindAdHoc("7", "ended"), ids[2]);
    const auto warnings = log.Messages(boost::log::trivial::warning);
    EXPECT_THAT(warnings,
                testing::Contains(HasSubstr("1 automation ad-hoc execution(s) waiting for a place at "
                                            "the last stop are reported stopped, not run")));
    EXPECT_THAT(warnings,
                testing::Contains(HasSubstr("1 automation task(s) running when the agent last ended "
                                            "are reported ended by it")));
}

// The rows count within the outputs' disk budget: a new one takes the room
// of the oldest ended rows (each a warning), never of a waiting or running
// one; one too large for the whole budget is kept without its output and
// values, marked, so that the server still learns how it ended.
TEST(ScriptOutbox, TheDiskBudgetTakesTheOldestRowsAndSaysSo)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    const auto outputs = Outputs(10000);
    Scripts::ScriptOutbox outbox(dir / "outbox.db", outputs);
    const auto waiting = outbox.Add(AdHoc(Scripts::OutboxRecord::Waiting, "waiting"), "w");
    const auto first = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1", std::string(4000, 'a')), "e1");
    const auto second = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e2", std::string(4000, 'b')), "e2");
    const auto third = outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e3", std::string(4000, 'c')), "e3");
    EXPECT_TRUE(outbox.Contains(waiting));
    EXPECT_FALSE(outbox.Contains(first));
    EXPECT_TRUE(outbox.Contains(second));
    EXPECT_EQ(outbox.Read(third)->output, std::string(4000, 'c'));
    EXPECT_LE(outputs->DiskBytes(), 10000u);
    EXPECT_THAT(
        log.Messages(boost::log::trivial::warning),
        testing::Contains(HasSubstr("The kept result of automation ad-hoc execution (uuid=u-e1, "
                                    "executionId=e1) (4000 bytes of output) is removed from the outbox")));

    bool whole = true;
    const auto huge =
        outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "huge", std::string(20000, 'h')), "huge", &whole);
    EXPECT_FALSE(whole);
    const auto kept = outbox.Read(huge);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->output.empty());
    EXPECT_TRUE(kept->trimmed);
    EXPECT_TRUE(kept->variables.at(0).lost);
    EXPECT_TRUE(kept->variables.at(0).value.empty());
    // What goes gives its room back.
    outbox.Remove(second);
    outbox.Remove(third);
    outbox.Remove(huge);
    outbox.Remove(waiting);
    EXPECT_EQ(outbox.Rows(), 0u);
    EXPECT_EQ(outputs->DiskBytes(), 0u);
}

// A file that is not a database (garbage, or a link somewhere else) is put
// aside and a new outbox made: nothing of it is read as a record, nothing a
// link points to is written.
TEST(ScriptOutbox, ADamagedDatabaseIsPutAsideAndANewOneMade)
{
    ::Test::TempDir dir;
    ::Test::LogCapture log;
    ::Test::WriteAll(dir / "outbox.db", std::string(8192, 'x'));
    {
        Scripts::ScriptOutbox outbox(dir / "outbox.db", Outputs());
        EXPECT_TRUE(outbox.IsOpen());
        EXPECT_EQ(outbox.Rows(), 0u);
        EXPECT_NE(outbox.Add(AdHoc(Scripts::OutboxRecord::Ended, "e1"), "e1"), 0);
    }
    EXPECT_EQ(::Test::ReadAll(dir / "outbox.db.damaged"), std::string(8192, 'x'));
    EXPECT_THAT(log.Messages(boost::log::trivial::error), testing::Contains(HasSubstr("cannot be opened")));

    ::Test::WriteAll(dir / "elsewhere", "someone else's");
    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked.db");
    Scripts::ScriptOutbox linked(dir / "linked.db", Outputs());
    EXPECT_EQ(::Test::ReadAll(dir / "elsewhere"), "someone else's");
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "linked.db"));
}
