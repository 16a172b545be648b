// The wire texts of every enumeration of the schema, written and read back,
// and the text rules of ordinary and bit-flag enumerations.

#include "SoapIo.h"

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <vector>

namespace
{
struct EnumFunctions
{
    const char* (*toText)(struct soap*, unsigned int);
    int (*fromText)(struct soap*, const char*, unsigned int*);
};

#define OVIK_COMPLEX(name, id)
#define OVIK_ELEMENT(name, id)
#define OVIK_OPERATION(op)
#define OVIK_ENUM(name, id)                                                                                  \
    {#name,                                                                                                  \
     {[](struct soap* s, unsigned int v) { return soap_##name##2s(s, static_cast<name>(v)); },               \
      [](struct soap* s, const char* t, unsigned int* out)                                                   \
      {                                                                                                      \
          /* bytes, not values: the sentinel is outside some enumerations' range */                          \
          name v;                                                                                            \
          static_assert(sizeof v == sizeof *out);                                                            \
          std::memcpy(&v, out, sizeof v);                                                                    \
          const int rc = soap_s2##name(s, t, &v);                                                            \
          std::memcpy(out, &v, sizeof v);                                                                    \
          return rc;                                                                                         \
      }}},
const std::map<std::string, EnumFunctions> kEnums = {
#include "SchemaTypes.inc"
};
#undef OVIK_COMPLEX
#undef OVIK_ELEMENT
#undef OVIK_OPERATION
#undef OVIK_ENUM

struct EnumTexts
{
    std::string name;
    bool flags = false;
    std::vector<std::string> texts;
};

std::vector<EnumTexts> LoadFixture()
{
    std::ifstream in(std::string(OVIK_SOAP_FIXTURES) + "/enumerations.txt");
    std::vector<EnumTexts> all;
    std::string line;
    while (std::getline(in, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        EnumTexts e;
        std::string kind, text;
        fields >> e.name >> kind;
        e.flags = kind == "flags";
        while (fields >> text)
            e.texts.push_back(text);
        all.push_back(e);
    }
    return all;
}

TEST(Enumerations, EveryTextOfEveryEnumerationWritesAndReadsBack)
{
    const std::vector<EnumTexts> fixture = LoadFixture();
    ASSERT_EQ(fixture.size(), 35u);
    ASSERT_EQ(kEnums.size(), 35u);
    ::Test::SoapContext ctx;
    size_t commands = 0;
    for (const EnumTexts& e : fixture)
    {
        SCOPED_TRACE(e.name);
        const auto fn = kEnums.find(e.name);
        ASSERT_NE(fn, kEnums.end());
        if (e.name == "ns1__Command")
            commands = e.texts.size();
        for (size_t i = 0; i < e.texts.size(); ++i)
        {
            const unsigned int value = e.flags ? 1u << i : static_cast<unsigned int>(i);
            EXPECT_STREQ(fn->second.toText(ctx, value), e.texts[i].c_str());
            unsigned int read = 9999;
            EXPECT_EQ(fn->second.fromText(ctx, e.texts[i].c_str(), &read), SOAP_OK) << e.texts[i];
            EXPECT_EQ(read, value) << e.texts[i];
        }
    }
    EXPECT_EQ(commands, 365u);
}

struct TextCase
{
    const char* enumeration;
    const char* text;
    int error;
    unsigned int value; // when error is 0
};

TEST(Enumerations, TextRules)
{
    const TextCase cases[] = {
        {"ns1__Command", "GET_PROCESSES", SOAP_OK, 11},
        {"ns1__Command", "364", SOAP_OK, 364},
        {"ns1__Command", "365", SOAP_TYPE, 0},
        {"ns1__Command", "get_processes", SOAP_TYPE, 0},
        {"ns1__Command", "", SOAP_EMPTY, 0},
        {"ns1__NotificationPriority", "ELAVATED", SOAP_OK, 1},
        {"ns1__NotificationPriority", "ELEVATED", SOAP_TYPE, 0},
        {"ns1__NotificationTemplate", "Empty", SOAP_OK, 25},
        {"ns1__NotificationTemplate", "LowStorageSpaceSystem", SOAP_OK, 280},
        {"ns1__NotificationTemplate", "311", SOAP_OK, 311},
        {"ns1__NotificationTemplate", "312", SOAP_TYPE, 0},
        {"ns1__PortStatusType", "1", SOAP_OK, 1},
        {"ns1__PortStatusType", "+1", SOAP_OK, 1},
        {"ns1__PortStatusType", "2", SOAP_TYPE, 0},
        {"ns1__PortStatusType", "-1", SOAP_TYPE, 0},
        {"ns1__PortStatusType", "1a", SOAP_TYPE, 0},
        {"ns1__OSType", "7", SOAP_TYPE, 0},
        // Flags: names separated by blanks; anything unknown makes the whole value 0.
        {"ns1__MFAProviderTypes", "Push OTP", SOAP_OK, 12},
        {"ns1__MFAProviderTypes", "Push   OTP ", SOAP_OK, 12},
        {"ns1__MFAProviderTypes", "PushOTP", SOAP_OK, 0},
        {"ns1__MFAProviderTypes", "Push Nope", SOAP_OK, 0},
        {"ns1__MFAProviderTypes", "12", SOAP_OK, 0},
        {"ns1__MFAProviderTypes", "", SOAP_OK, 0},
        {"ns1__TeamAccessType", "All", SOAP_OK, 32},
    };
    ::Test::SoapContext ctx;
    for (const TextCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.enumeration) + " '" + c.text + "'");
        ctx.get()->error = SOAP_OK;
        unsigned int value = 4242;
        EXPECT_EQ(kEnums.at(c.enumeration).fromText(ctx, c.text, &value), c.error);
        EXPECT_EQ(value, c.error == SOAP_OK ? c.value : 4242u)
            << "a failed conversion leaves the value alone";
    }
}

TEST(Enumerations, ValuesWithoutANameAreWrittenAsNumberOrDropped)
{
    ::Test::SoapContext ctx;
    EXPECT_STREQ(kEnums.at("ns1__OSType").toText(ctx, 7), "7");
    EXPECT_STREQ(kEnums.at("ns1__MFAProviderTypes").toText(ctx, 12), "Push OTP");
    EXPECT_STREQ(kEnums.at("ns1__MFAProviderTypes").toText(ctx, 33), "None All");
    EXPECT_STREQ(kEnums.at("ns1__MFAProviderTypes").toText(ctx, 64), "");
    EXPECT_STREQ(kEnums.at("ns1__MFAProviderTypes").toText(ctx, 0), "");
}

TEST(Enumerations, ElementTextIsTrimmedAndEmptyElementsFollowTheKind)
{
    ::Test::SoapContext ctx;
    const std::string ns = ::Test::SchemaNamespaces();
    ns1__AutomationAdHocScriptExecutionState state = ns1__AutomationAdHocScriptExecutionState__Stopped;
    EXPECT_TRUE(ctx.Read("<ns1:State" + ns + ">  Running \n</ns1:State>",
                         [&](struct soap* s) {
                             return soap_in_ns1__AutomationAdHocScriptExecutionState(s, "ns1:State", &state,
                                                                                     nullptr) != nullptr;
                         }));
    EXPECT_EQ(state, ns1__AutomationAdHocScriptExecutionState__Running);

    ns1__PortStatusType port = ns1__PortStatusType__CLOSED;
    EXPECT_FALSE(
        ctx.Read("<ns1:Status" + ns + "></ns1:Status>", [&](struct soap* s)
                 { return soap_in_ns1__PortStatusType(s, "ns1:Status", &port, nullptr) != nullptr; }));
    EXPECT_EQ(ctx.get()->error, SOAP_EMPTY);

    ns1__MFAProviderTypes providers = ns1__MFAProviderTypes__All;
    EXPECT_TRUE(
        ctx.Read("<ns1:P" + ns + "></ns1:P>", [&](struct soap* s)
                 { return soap_in_ns1__MFAProviderTypes(s, "ns1:P", &providers, nullptr) != nullptr; }));
    EXPECT_EQ(static_cast<unsigned int>(providers), 0u);
}

TEST(Enumerations, WrapperWritesItsValueWithoutTypeAttribute)
{
    ::Test::SoapContext ctx;
    ns1__Command_ command;
    EXPECT_EQ(command.__item, ns1__Command__UNKNOWN);
    command.__item = ns1__Command__GET_USCOREPROCESSES;
    const std::string xml =
        ctx.Write([&](struct soap* s) { return command.soap_out(s, "ns1:Command", -1, "ns1:Command"); });
    EXPECT_NE(xml.find(">GET_PROCESSES</ns1:Command>"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("xsi:type"), std::string::npos) << xml;

    ns1__Command_ back;
    ASSERT_TRUE(
        ctx.Read(xml, [&](struct soap* s) { return back.soap_in(s, "ns1:Command", nullptr) != nullptr; }));
    EXPECT_EQ(back.__item, ns1__Command__GET_USCOREPROCESSES);
}

TEST(Enumerations, BoolTexts)
{
    ::Test::SoapContext ctx;
    const struct
    {
        const char* text;
        int error;
        bool value;
    } cases[] = {{"true", SOAP_OK, true}, {"false", SOAP_OK, false},  {"1", SOAP_OK, true},
                 {"0", SOAP_OK, false},   {"TRUE", SOAP_TYPE, false}, {"2", SOAP_TYPE, false},
                 {"", SOAP_EMPTY, false}};
    for (const auto& c : cases)
    {
        bool value = false;
        ctx.get()->error = SOAP_OK;
        EXPECT_EQ(soap_s2bool(ctx, c.text, &value), c.error) << c.text;
        if (c.error == SOAP_OK)
        {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    EXPECT_STREQ(soap_bool2s(ctx, true), "true");
}
} // namespace
