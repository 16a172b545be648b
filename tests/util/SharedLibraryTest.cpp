#include "util/SharedLibrary.h"

#include "tests/support/LogCapture.h"
#include "util/ArchiveLibrary.h"
#include "util/CurlLibrary.h"

#include <dlfcn.h>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace
{
using boost::log::trivial::error;
using testing::AllOf;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

bool Mapped(const char* soname)
{
    void* handle = dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        return false;
    dlclose(handle);
    return true;
}

// The point of loading on first use: a program linked with ovik_util starts
// without libcurl and libarchive and everything they pull in.
TEST(SharedLibrary, ProgramStartsWithoutTheLazyLibraries)
{
    // Checked in a fresh run of this test binary: other cases of this run may
    // have loaded the libraries already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(Mapped("libcurl.so.4") || Mapped("libarchive.so.13") || Mapped("libgnutls.so.30") ||
                                  Mapped("libxml2.so.2")
                              ? 1
                              : 0),
                testing::ExitedWithCode(0), "");
}

TEST(SharedLibrary, MissingLibraryIsOneErrorLine)
{
    struct Case
    {
        const char* what;
        std::function<bool()> load;
    };
    const std::vector<Case> cases = {
        {"plain open", [] { return Util::SharedLibrary::Open("libdoesnotexist.so.0").has_value(); }},
        {"libcurl table",
         []
         {
             Util::CurlLibrary table;
             const bool loaded = Util::LoadCurlLibrary("libdoesnotexist.so.0", table);
             EXPECT_EQ(table.easy_init, nullptr);
             return loaded;
         }},
        {"libarchive table",
         []
         {
             Util::ArchiveLibrary table;
             const bool loaded = Util::LoadArchiveLibrary("libdoesnotexist.so.0", table);
             EXPECT_EQ(table.read_new, nullptr);
             return loaded;
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ::Test::LogCapture log;
        bool loaded = true;
        EXPECT_NO_THROW(loaded = c.load());
        EXPECT_FALSE(loaded);
        EXPECT_THAT(log.Messages(error),
                    ElementsAre(AllOf(StartsWith("Cannot load shared library libdoesnotexist.so.0: "),
                                      HasSubstr("No such file"))));
    }
}

// A library that exists but is not the one expected (an older or different
// build) lacks functions: the table is refused whole, never left half filled.
TEST(SharedLibrary, MissingFunctionIsOneErrorLine)
{
    {
        ::Test::LogCapture log;
        const auto library = Util::SharedLibrary::Open("libz.so.1");
        ASSERT_TRUE(library);
        int (*function)() = nullptr;
        EXPECT_FALSE(library->Resolve("no_such_function", function));
        EXPECT_EQ(function, nullptr);
        EXPECT_THAT(log.Messages(error),
                    ElementsAre(AllOf(StartsWith("Cannot load shared library libz.so.1: missing function "
                                                 "no_such_function ("),
                                      HasSubstr("undefined symbol"))));
    }
    {
        ::Test::LogCapture log;
        Util::CurlLibrary table;
        EXPECT_FALSE(Util::LoadCurlLibrary("libz.so.1", table));
        EXPECT_EQ(table.global_init, nullptr);
        EXPECT_THAT(log.Messages(error), ElementsAre(HasSubstr("missing function curl_global_init")));
    }
    {
        ::Test::LogCapture log;
        Util::ArchiveLibrary table;
        EXPECT_FALSE(Util::LoadArchiveLibrary("libz.so.1", table));
        EXPECT_EQ(table.read_new, nullptr);
        EXPECT_THAT(log.Messages(error), ElementsAre(HasSubstr("missing function archive_")));
    }
}

// A library installed after the agent started (its package was missing) is
// found at the next use: a failed load is not kept for the process's life.
TEST(SharedLibrary, FailedLoadIsTriedAgainAtTheNextUse)
{
    struct Table
    {
        int value = 0;
    };
    Util::LoadedOnUse<Table> library;
    int loads = 0;
    bool installed = false;
    const auto load = [&](Table& table)
    {
        ++loads;
        table.value = 42;
        return installed;
    };
    EXPECT_EQ(library.Get(load), nullptr);
    EXPECT_EQ(library.Get(load), nullptr);
    installed = true;
    const Table* table = library.Get(load);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->value, 42);
    installed = false;
    EXPECT_EQ(library.Get(load), table);
    EXPECT_EQ(loads, 3);
}

// Command threads may start downloads and unpacking at the same moment: every
// one gets the same complete table and the libraries are opened once.
TEST(SharedLibrary, ConcurrentFirstUseLoadsOnce)
{
    ::Test::LogCapture log;
    constexpr int kThreads = 8;
    std::vector<const Util::CurlLibrary*> curl(kThreads);
    std::vector<const Util::ArchiveLibrary*> archive(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back(
            [&, i]
            {
                curl[i] = Util::Curl();
                archive[i] = Util::LibArchive();
            });
    for (auto& thread : threads)
        thread.join();

    ASSERT_NE(curl[0], nullptr);
    ASSERT_NE(archive[0], nullptr);
    for (int i = 1; i < kThreads; ++i)
    {
        EXPECT_EQ(curl[i], curl[0]);
        EXPECT_EQ(archive[i], archive[0]);
    }
    // The functions really are libcurl's and libarchive's.
    EXPECT_STREQ(curl[0]->easy_strerror(CURLE_OK), "No error");
    struct archive* reader = archive[0]->read_new();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(archive[0]->read_free(reader), ARCHIVE_OK);
    EXPECT_TRUE(Mapped("libcurl.so.4"));
    EXPECT_TRUE(Mapped("libarchive.so.13"));
    EXPECT_THAT(log.Messages(error), testing::IsEmpty());
}
} // namespace
