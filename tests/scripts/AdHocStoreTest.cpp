// The stored ad-hoc executions on their own: what stays within the counts
// and the bytes, what a stop reaches, and which row an execution that will
// not run gives back. No shell runs and no server answers.

#include "scripts/AdHocStore.h"

#include <gtest/gtest.h>
#include <set>
#include <string>

namespace
{
AdHocExecution Record(const std::string& uuid, const std::string& executionId, std::int64_t row = 0)
{
    AdHocExecution record;
    record.uuid = uuid;
    record.accountId = "7";
    record.executionId = executionId;
    record.outboxId = row;
    return record;
}

// Runs one execution through the store as the runner does, to its end.
void RunToEnd(AdHocStore& store, AdHocExecution record, int state = AdHocSuccessful)
{
    ASSERT_TRUE(store.Begin(record));
    ASSERT_FALSE(store.Started(record, 0));
    ASSERT_FALSE(store.Ending(record));
    record.state = state;
    record.endTime = 1;
    store.Ended(record);
}

std::set<std::string> Ids(const AdHocStore& store)
{
    std::set<std::string> ids;
    for (const auto& [uuid, records] : store.Executions())
        for (const auto& record : records)
            ids.insert(uuid + "/" + record.executionId);
    return ids;
}
} // namespace

// Per script: the newest five, those whose result the server has going
// first; what waits or runs is never dropped to make room.
TEST(AdHocStoreTest, FivePerScriptFromEndedOnesDeliveredFirst)
{
    AdHocStore store;
    for (int i = 1; i <= 5; ++i)
        RunToEnd(store, Record("u", "e" + std::to_string(i)));
    store.Delivered(
        []
        {
            auto record = Record("u", "e3");
            record.state = AdHocSuccessful;
            return record;
        }());
    RunToEnd(store, Record("u", "e6"));
    RunToEnd(store, Record("u", "e7"));
    EXPECT_EQ(Ids(store), (std::set<std::string>{"u/e2", "u/e4", "u/e5", "u/e6", "u/e7"}));

    // Seven that wait: all stay, past the five, until they run.
    AdHocStore waiting;
    for (int i = 1; i <= 7; ++i)
    {
        auto record = Record("w", "e" + std::to_string(i));
        record.waiting = true;
        waiting.Expect(record);
    }
    EXPECT_EQ(Ids(waiting).size(), 7u);
    RunToEnd(waiting, Record("w", "e1"));
    EXPECT_EQ(Ids(waiting).size(), 7u) << "the only ended one makes room only once more run";
}

// Of all scripts: the newest 1000, the oldest delivered one first.
TEST(AdHocStoreTest, AThousandOfAllScriptsOldestFirst)
{
    AdHocStore store;
    for (std::size_t i = 1; i <= AdHocStore::MaxStoredExecutions; ++i)
        RunToEnd(store, Record("u" + std::to_string(i), "e"));
    auto taken = Record("u500", "e");
    taken.state = AdHocSuccessful;
    store.Delivered(taken);
    RunToEnd(store, Record("new1", "e"));
    RunToEnd(store, Record("new2", "e"));
    const auto ids = Ids(store);
    EXPECT_EQ(ids.size(), AdHocStore::MaxStoredExecutions);
    EXPECT_EQ(ids.count("u500/e"), 0u);
    EXPECT_EQ(ids.count("u1/e"), 0u);
    EXPECT_EQ(ids.count("u2/e"), 1u);
    EXPECT_EQ(ids.count("new2/e"), 1u);
}

// The server chooses the number and the length of the variables' names: the
// records are bounded by what they hold, the newest stay, and one that runs
// stays whatever it holds.
TEST(AdHocStoreTest, TheBytesTheRecordsHoldStayWithinTheirBound)
{
    AdHocStore store;
    std::vector<AdHocScriptVariable> variables(1000);
    for (std::size_t i = 0; i < variables.size(); ++i)
        variables[i].name = "V" + std::string(300, 'n') + std::to_string(i);
    auto running = Record("running", "e");
    running.variables = variables;
    ASSERT_TRUE(store.Begin(running));
    for (int i = 1; i <= 16; ++i)
    {
        auto record = Record("u" + std::to_string(i), "e");
        record.variables = variables;
        RunToEnd(store, record);
    }
    std::size_t held = 0;
    for (const auto& [uuid, records] : store.Executions())
        for (const auto& record : records)
            held += record.heldBytes;
    EXPECT_LE(held, AdHocStore::MaxStoredBytes);
    const auto ids = Ids(store);
    EXPECT_EQ(ids.count("running/e"), 1u);
    EXPECT_EQ(ids.count("u16/e"), 1u);
    EXPECT_EQ(ids.count("u1/e"), 0u);
}

// A stop reaches the oldest running execution of the script: one that waits
// is answered at once and never begins, one that runs is told by its end.
TEST(AdHocStoreTest, AStopReachesTheOldestRunningExecution)
{
    AdHocStore store;
    auto first = Record("u", "e1", 11), second = Record("u", "e2", 12);
    first.waiting = second.waiting = true;
    store.Expect(first);
    store.Expect(second);

    const auto stop = store.StopOldestRunning("u", 99);
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->pid, 0);
    ASSERT_TRUE(stop->neverStarted);
    EXPECT_EQ(stop->neverStarted->executionId, "e1");
    EXPECT_EQ(stop->neverStarted->state, AdHocStopped);
    EXPECT_EQ(stop->neverStarted->endTime, 99);
    store.MarkStopped(*stop->neverStarted);
    auto turn = Record("u", "e1");
    EXPECT_FALSE(store.Begin(turn)) << "stopped while it waited, it never runs";
    EXPECT_FALSE(store.Forget("7", "e1", "u")) << "its row holds the stopped answer";

    // The second begins in its expected row; the next stop reaches its shell.
    auto running = Record("u", "e2");
    ASSERT_TRUE(store.Begin(running));
    EXPECT_EQ(running.outboxId, 12);
    EXPECT_FALSE(store.Started(running, 4242));
    const auto shell = store.StopOldestRunning("u", 100);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->pid, 4242);
    EXPECT_FALSE(shell->neverStarted);
    EXPECT_TRUE(store.StopAsked(running));
    EXPECT_FALSE(store.StopOldestRunning("u", 101)) << "a stop asked already is not asked twice";
    EXPECT_TRUE(store.Ending(running));

    // One that will not run gives back its row; one unknown gives none.
    auto third = Record("u", "e3", 13);
    third.waiting = true;
    store.Expect(third);
    EXPECT_EQ(store.Forget("7", "e3", "u"), std::optional<std::int64_t>(13));
    EXPECT_FALSE(store.Find("7", "e3"));
    EXPECT_FALSE(store.Forget("7", "e3", "u"));
}

// A result restored from the outbox is stored once, never over this run's own.
TEST(AdHocStoreTest, ARestoredResultIsStoredOnlyWhenNew)
{
    AdHocStore store;
    RunToEnd(store, Record("u", "e1", 5), AdHocFailed);
    auto restored = Record("u", "e1", 9);
    restored.state = AdHocSuccessful;
    EXPECT_FALSE(store.StoreIfNew(restored));
    ASSERT_TRUE(store.Find("7", "e1"));
    EXPECT_EQ(store.Find("7", "e1")->state, AdHocFailed);
    EXPECT_TRUE(store.StoreIfNew(Record("u", "e2", 10)));
    EXPECT_TRUE(store.Knows(Record("u", "e2")));
}
