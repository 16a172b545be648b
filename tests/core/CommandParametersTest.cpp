// The parsers of the executor's parameter texts: the packed item lists, the
// numbers, the message formats and the JSON readers, with their failure lines.

#include "core/CommandParameters.h"

#include "tests/support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdexcept>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::string_literals;

namespace
{
// One packed list of the given items.
std::string Packed(const std::vector<std::string>& items)
{
    std::string text;
    for (const auto& item : items)
        text += std::to_string(item.size()) + "." + item;
    return text;
}

std::vector<std::string> Warnings(const ::Test::LogCapture& log)
{
    return log.Messages(boost::log::trivial::warning);
}
} // namespace

TEST(CommandParameters, ExecuteShellAndFileFlagsAndTrimming)
{
    {
        ::Test::LogCapture log;
        const auto shell = CommandParameters::ParseExecuteShell("5.ls -l4.TRUE3.yes");
        ASSERT_TRUE(shell);
        EXPECT_EQ(shell->commandLine, "ls -l");
        EXPECT_TRUE(shell->runAsSystem);
        EXPECT_FALSE(shell->returnOutput) << "anything but true/false counts as false";
        EXPECT_THAT(Warnings(log), IsEmpty());
    }
    // Trimmed items keep their inner blanks; a fourth item is ignored.
    const auto file =
        CommandParameters::ParseExecuteFile(Packed({"  /bin/x  ", " a  b ", "false", "True", "x"}));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filePath, "/bin/x");
    EXPECT_EQ(file->arguments, "a  b");
    EXPECT_FALSE(file->runAsSystem);
    EXPECT_TRUE(file->returnOutput);
    EXPECT_EQ(CommandParameters::ParseCloseApplication(Packed({"  a b ", "true"}))->applicationName, "a b");
}

// Texts that are too short, cut off, or no list at all: one warning naming the
// record and no result, never a crash.
TEST(CommandParameters, MalformedListsAreRefusedWithTheirLine)
{
    const std::string huge = "99999999999999999999999999.x";
    const std::string overLength = "18446744073709551615.x"; // SIZE_MAX: must not wrap around
    const struct
    {
        std::string text;
        std::function<bool(const std::string&)> parse;
        std::string line;
    } cases[] = {
        {"", [](auto& t) { return bool(CommandParameters::ParseDeleteFile(t)); }, "DeleteFile"},
        {"x.abc", [](auto& t) { return bool(CommandParameters::ParseDeleteFile(t)); }, "DeleteFile"},
        {"-1.a", [](auto& t) { return bool(CommandParameters::ParseDeleteFile(t)); }, "DeleteFile"},
        {huge, [](auto& t) { return bool(CommandParameters::ParseDeleteFile(t)); }, "DeleteFile"},
        {overLength, [](auto& t) { return bool(CommandParameters::ParseUnzipFile(t)); }, "UnzipFile"},
        {"5.ls -l4.true", [](auto& t) { return bool(CommandParameters::ParseExecuteShell(t)); },
         "ExecuteShell"},
        {"5.ls -l4.true9.false", [](auto& t) { return bool(CommandParameters::ParseExecuteShell(t)); },
         "ExecuteShell"},
        {Packed({"/bin/x", "", "true"}), [](auto& t) { return bool(CommandParameters::ParseExecuteFile(t)); },
         "ExecuteFile"},
        {Packed({"name"}), [](auto& t) { return bool(CommandParameters::ParseCloseApplication(t)); },
         "CloseApplication"},
        {Packed({"  ", "true"}), [](auto& t) { return bool(CommandParameters::ParseCloseApplication(t)); },
         "CloseApplication"},
        {Packed({"a.zip"}), [](auto& t) { return bool(CommandParameters::ParseUnzipFile(t)); }, "UnzipFile"},
        {Packed({"https://x"}), [](auto& t) { return bool(CommandParameters::ParseGetUrl(t)); }, "GetUrl"},
        {Packed({"id", "0"}), [](auto& t) { return bool(CommandParameters::ParseGetVariable(t)); },
         "GetVariable"},
        {"", [](auto& t) { return bool(CommandParameters::ParseDeleteFile(t)); }, "DeleteFile"},
        {Packed({""}), [](auto& t) { return bool(CommandParameters::ParseDeleteFile(t)); }, "DeleteFile"},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(c.parse(c.text)) << c.text;
        EXPECT_THAT(Warnings(log), ElementsAre("Bad format of CommandParameters::" + c.line)) << c.text;
    }
}

TEST(CommandParameters, NulBytesStayInsideTheirItem)
{
    const auto file = CommandParameters::ParseDeleteFile(Packed({"a\0b"s}));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->filePath, "a\0b"s)
        << "the executor's process layer refuses it, the parser keeps it whole";
    const auto shell = CommandParameters::ParseExecuteShell("4.a\0bc4.true4.true"s);
    ASSERT_TRUE(shell);
    EXPECT_EQ(shell->commandLine, "a\0bc"s);
}

TEST(CommandParameters, RestartDelayTypes)
{
    const struct
    {
        std::vector<std::string> items;
        std::optional<std::int32_t> delayType;
        std::optional<std::int32_t> delay;
        std::string warning;
    } cases[] = {
        {{"1", "10", "x"}, 1, 10, ""},
        {{"1", "abc", "x"}, 1, std::nullopt, ""},
        {{"0", "10", "x"}, 0, std::nullopt, ""},
        {{"0", "10"}, std::nullopt, std::nullopt, "Bad format of CommandParameters::Restart"},
        {{"x", "10", "x"},
         std::nullopt,
         std::nullopt,
         "Bad format of CommandParameters::Restart - bad delay type"},
        {{"2", "0", "0"},
         std::nullopt,
         std::nullopt,
         "Bad format of CommandParameters::Restart - unsupported delay type"},
        // Out of the 32-bit range: refused, never narrowed to a small number.
        {{"4294967297", "0", "0"},
         std::nullopt,
         std::nullopt,
         "Bad format of CommandParameters::Restart - bad delay type"},
        {{"1", "4294967306", "0"}, 1, std::nullopt, ""},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        const auto restart = CommandParameters::ParseRestart(Packed(c.items));
        ASSERT_EQ(restart.has_value(), c.delayType.has_value()) << Packed(c.items);
        if (restart)
        {
            EXPECT_EQ(restart->delayType, *c.delayType);
            EXPECT_EQ(restart->delay, c.delay) << Packed(c.items);
        }
        if (c.warning.empty())
            EXPECT_THAT(Warnings(log), IsEmpty());
        else
            EXPECT_THAT(Warnings(log), ElementsAre(c.warning));
    }
}

TEST(CommandParameters, LogOffAndSingleUserMessage)
{
    EXPECT_EQ(CommandParameters::ParseLogOff("12abc")->sessionId, 12);
    EXPECT_EQ(CommandParameters::ParseLogOff(" -3")->sessionId, -3);
    for (const std::string text : {"abc", "", "99999999999"})
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(CommandParameters::ParseLogOff(text)) << text;
        EXPECT_THAT(Warnings(log), ElementsAre("Bad format of CommandParameters::LogOff single user"));
    }

    const auto message = CommandParameters::ParseSendMessage("1234,Hello, world");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->sessionId, 1234);
    EXPECT_EQ(message->message, "Hello, world");
    EXPECT_FALSE(message->title);
    for (const std::string text : {"no comma", "x,hello", "", "99999999999,hi"})
    {
        ::Test::LogCapture log;
        EXPECT_FALSE(CommandParameters::ParseSendMessage(text)) << text;
        EXPECT_THAT(Warnings(log), ElementsAre("Bad format of CommandParameters::SendMessage single user"));
    }
}

TEST(CommandParameters, MessageToAllIsJsonOrThePlainText)
{
    const struct
    {
        std::string text;
        std::string message;
        std::optional<std::string> title;
    } cases[] = {
        {R"({"Title":" Notice ","Message":" hi "})", "hi", "Notice"},
        {R"({"Title":"","Message":"hi"})", "hi", std::nullopt},
        {R"({"Message":"hi"})", R"({"Message":"hi"})", std::nullopt},
        {R"({"Title":"t","Message":5})", R"({"Title":"t","Message":5})", std::nullopt},
        {"plain text, with comma", "plain text, with comma", std::nullopt},
        {"[1,2]", "[1,2]", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases)
    {
        ::Test::LogCapture log;
        const auto parsed = CommandParameters::ParseSendMessageToAll(c.text);
        EXPECT_EQ(parsed.message, c.message) << c.text;
        EXPECT_EQ(parsed.title, c.title) << c.text;
        EXPECT_FALSE(parsed.sessionId);
        EXPECT_THAT(log.Lines(), IsEmpty()) << "falling back to the text is no failure";
    }
}

TEST(CommandParameters, GetVariableKeepsItsTextsUntrimmed)
{
    const auto variable = CommandParameters::ParseGetVariable(Packed({" id ", " 7", " {\"a\":1} "}));
    ASSERT_TRUE(variable);
    EXPECT_EQ(variable->actionId, " id ");
    EXPECT_EQ(variable->actionType, 7);
    EXPECT_EQ(variable->parameters, " {\"a\":1} ");

    ::Test::LogCapture log;
    EXPECT_FALSE(CommandParameters::ParseGetVariable(Packed({"id", "x", "{}"})));
    EXPECT_THAT(Warnings(log), ElementsAre("Bad format of actionType in CommandParameters::GetVariable"));
}

TEST(CommandParameters, JsonReaders)
{
    EXPECT_EQ(CommandParameters::ReadJsonString(R"({"k":"  v w  "})", "k"), "v w");
    EXPECT_THROW(CommandParameters::ReadJsonString("not json", "k"), std::runtime_error);
    EXPECT_THROW(CommandParameters::ReadJsonString(R"(["k"])", "k"), std::runtime_error);
    EXPECT_THROW(CommandParameters::ReadJsonString(R"({"j":"v"})", "k"), std::runtime_error);
    EXPECT_THROW(CommandParameters::ReadJsonString(R"({"k":1})", "k"), std::logic_error);
    try
    {
        CommandParameters::ReadJsonString(R"({})", "k");
        ADD_FAILURE();
    }
    catch (const std::runtime_error& error)
    {
        EXPECT_STREQ(error.what(), "Bad JSON root object format");
    }

    EXPECT_THAT(CommandParameters::ReadJsonStringArray(R"({"a":[" x ","y"]})", "a"), ElementsAre("x", "y"));
    EXPECT_THAT(CommandParameters::ReadJsonStringArray(R"({"a":[]})", "a"), IsEmpty());
    for (const std::string text : {R"({"a":null})", R"({"a":"x"})", R"({"a":["x",1]})", R"({})", "[]"})
        EXPECT_THROW(CommandParameters::ReadJsonStringArray(text, "a"), std::exception) << text;
}

TEST(CommandParameters, TypeNames)
{
    EXPECT_EQ(CommandTypeName(CommandType::ExecuteShell), "ExecuteShell");
    EXPECT_EQ(CommandTypeName(CommandType::SendMessageToAllUsers), "SendMessageToAllUsers");
    EXPECT_EQ(CommandTypeName(CommandType::GetVariable), "GetVariable");
    EXPECT_EQ(CommandTypeName(CommandType(0)), "Unknown");
    EXPECT_EQ(CommandTypeName(CommandType(14)), "Unknown");
}
