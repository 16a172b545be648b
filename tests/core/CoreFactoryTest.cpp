// The core factory makes the command layer's objects and never lets a failed
// construction escape.

#include "core/CoreFactory.h"

#include "core/ICommandExecutor.h"
#include "core/INetwork.h"
#include "core/ITrackableCommandHandler.h"
#include "core/IWorkflowGetVariable.h"
#include "tests/support/FakeDataSource.h"
#include "tests/support/FakeUtilFactory.h"

#include <gtest/gtest.h>
#include <stdexcept>

TEST(CoreFactory, MakesEveryProductAndAnEmptyPointerWhenConstructionThrows)
{
    const Core::CoreFactory factory;
    auto system = std::make_shared<::Test::FakeSystem>();
    ::Test::FakeUtilFactory utilFactory(system);
    ::Test::FakeDataSource dataSource;

    EXPECT_TRUE(factory.CreateNetwork());
    EXPECT_TRUE(factory.CreateWorkflowGetVariable(utilFactory, dataSource, "id"));
    std::shared_ptr<Core::ICommandExecutor> executor =
        factory.CreateCommandExecutor(utilFactory, dataSource, "id");
    ASSERT_TRUE(executor);
    // The handler keeps the holder, which may still be empty; nothing runs until it is filled.
    std::shared_ptr<Core::ICommandExecutor> holder;
    EXPECT_TRUE(factory.CreateTrackableCommandHandler(holder, "id"));

    utilFactory.makeFileSystem = []() -> std::unique_ptr<Util::IFileSystem>
    { throw std::runtime_error("no file system"); };
    EXPECT_FALSE(factory.CreateWorkflowGetVariable(utilFactory, dataSource, "id"));
    EXPECT_FALSE(factory.CreateCommandExecutor(utilFactory, dataSource, "id"));
}
