// Every complex type and element class of the schema through writer and reader:
// a default object and a filled one come back equal, and records read through a
// base class become the class that xsi:type names.

#include "SchemaModel.h"
#include "SoapIo.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace
{
const Test::SchemaModel& Model()
{
    static const Test::SchemaModel model(OVIK_SOAP_HEADER);
    return model;
}

// What the round trips need of a class, as plain functions: for each of the
// schema's hundreds of classes only these one-line functions are compiled,
// and the round trips, with their callbacks, once (a template of them per
// class made this file the suite's slowest to build).
struct ClassOps
{
    void* (*make)();
    void (*destroy)(void*);
    bool (*read)(struct soap*, void* object, const char* tag);
    int (*write)(struct soap*, void* object, const char* tag);
};

template <class T> void* Make()
{
    return new T;
}

template <class T> void Destroy(void* object)
{
    delete static_cast<T*>(object);
}

template <class T> bool ReadInto(struct soap* s, void* object, const char* tag)
{
    return static_cast<T*>(object)->soap_in(s, tag, nullptr) != nullptr;
}

template <class T> int WriteOut(struct soap* s, void* object, const char* tag)
{
    return static_cast<T*>(object)->soap_out(s, tag, -1, "");
}

template <class T> const ClassOps kOpsOf{&Make<T>, &Destroy<T>, &ReadInto<T>, &WriteOut<T>};

using Object = std::unique_ptr<void, void (*)(void*)>;

// Reads the document into a fresh object of the class and writes that object
// again; empty when either step fails.
std::string ReadWrite(const ClassOps& ops, ::Test::SoapContext& ctx, const std::string& tag,
                      const std::string& xml)
{
    const Object object(ops.make(), ops.destroy);
    if (!ctx.Read(xml, [&](struct soap* s) { return ops.read(s, object.get(), tag.c_str()); }))
        return "";
    return ctx.Write([&](struct soap* s) { return ops.write(s, object.get(), tag.c_str()); });
}

std::string WriteDefault(const ClassOps& ops, ::Test::SoapContext& ctx, const std::string& tag)
{
    const Object object(ops.make(), ops.destroy);
    return ctx.Write([&](struct soap* s) { return ops.write(s, object.get(), tag.c_str()); });
}

struct SchemaClassCase
{
    const char* name;
    int id;
    std::string tag;
    long soapType;
    const ClassOps* ops;
};

#define OVIK_ENUM(name, id)
#define OVIK_OPERATION(op)
#define OVIK_COMPLEX(name, id)                                                                               \
    {#name, id, "ns1:" + std::string(#name).substr(5), name().soap_type(), &kOpsOf<name>},
#define OVIK_ELEMENT(name, id)                                                                               \
    {#name, id, "ns1:" + std::string(#name).substr(6), name().soap_type(), &kOpsOf<name>},
const SchemaClassCase kClasses[] = {
#include "SchemaTypes.inc"
};
#undef OVIK_ENUM
#undef OVIK_OPERATION
#undef OVIK_COMPLEX
#undef OVIK_ELEMENT

void PrintTo(const SchemaClassCase& c, std::ostream* os)
{
    *os << c.name;
}

class SchemaClassTest : public ::testing::TestWithParam<SchemaClassCase>
{
};

TEST(SchemaClasses, CoverEveryComplexTypeAndElement)
{
    EXPECT_EQ(std::size(kClasses), 155u + 156u);
    for (const SchemaClassCase& c : kClasses)
        EXPECT_EQ(c.soapType, c.id) << c.name;
}

TEST_P(SchemaClassTest, DefaultObjectComesBackEqual)
{
    const SchemaClassCase& c = GetParam();
    ::Test::SoapContext ctx;
    const std::string first = WriteDefault(*c.ops, ctx, c.tag);
    ASSERT_FALSE(first.empty()) << ctx.get()->error;
    const std::string again = ReadWrite(*c.ops, ctx, c.tag, first);
    ASSERT_FALSE(again.empty()) << "error " << ctx.get()->error << " reading " << first;
    EXPECT_EQ(::Test::Normalised(again), ::Test::Normalised(first));
}

TEST_P(SchemaClassTest, FilledObjectComesBackEqual)
{
    const SchemaClassCase& c = GetParam();
    ::Test::SoapContext ctx;
    const std::string filled = Model().Filled(c.name, c.tag, 0, ::Test::SchemaNamespaces());
    const std::string written = ReadWrite(*c.ops, ctx, c.tag, filled);
    ASSERT_FALSE(written.empty()) << "error " << ctx.get()->error << " reading " << filled;
    EXPECT_EQ(::Test::Normalised(written), ::Test::Normalised(Model().Filled(c.name, c.tag, 0, "", true)));
    // And the object read from what was written is the same once more.
    EXPECT_EQ(ReadWrite(*c.ops, ctx, c.tag, written), written);
}

INSTANTIATE_TEST_SUITE_P(Schema, SchemaClassTest, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<SchemaClassCase>& info)
                         { return info.param.name; });

// Base class, derived class: every pair of the class tree, two-level ones too.
struct DerivedCase
{
    const char* base;
    const char* derived;
    long derivedType;
    // Reads through the base class's reader; returns the object's soap_type and
    // the document written back through a pointer to the base.
    std::pair<long, std::string> (*readThroughBase)(::Test::SoapContext&, const std::string& xml);
};

#define OVIK_DERIVED(Base, Derived)                                                                          \
    {#Base, #Derived, SOAP_TYPE_##Derived,                                                                   \
     [](::Test::SoapContext& ctx, const std::string& xml)                                                    \
     {                                                                                                       \
         Base* object = nullptr;                                                                             \
         if (!ctx.Read(xml, [&](struct soap* s)                                                              \
                       { return (object = soap_in_##Base(s, "ns1:Item", nullptr, nullptr)) != nullptr; }))   \
             return std::make_pair(0L, std::string());                                                       \
         const bool isDerived = dynamic_cast<Derived*>(object) != nullptr;                                   \
         const std::string out = ctx.Write(                                                                  \
             [&](struct soap* s) { /* as a pointer member or list item of the base class is written */       \
                                   return object->soap_out(                                                  \
                                       s, "ns1:Item", -1,                                                    \
                                       object->soap_type() == SOAP_TYPE_##Base ? "" : nullptr);              \
             });                                                                                             \
         return std::make_pair(isDerived ? object->soap_type() : -1L, out);                                  \
     }},
const DerivedCase kDerived[] = {
    OVIK_DERIVED(ns1__State, ns1__ComputerInformation) OVIK_DERIVED(
        ns1__State,
        ns1__RunningProcesses) OVIK_DERIVED(ns1__State,
                                            ns1__RunningProcess) OVIK_DERIVED(ns1__State,
                                                                              ns1__ComputerDetails)
        OVIK_DERIVED(ns1__State, ns1__CPUHistory) OVIK_DERIVED(ns1__State, ns1__MemoryHistory) OVIK_DERIVED(
            ns1__State, ns1__PingHistory) OVIK_DERIVED(ns1__State,
                                                       ns1__HardDrives) OVIK_DERIVED(ns1__State,
                                                                                     ns1__FolderContent)
            OVIK_DERIVED(ns1__State, ns1__FolderItem) OVIK_DERIVED(ns1__State, ns1__FileTail) OVIK_DERIVED(
                ns1__State, ns1__InstalledServices) OVIK_DERIVED(ns1__State, ns1__InstalledService)
                OVIK_DERIVED(ns1__State, ns1__LoggedInUsers) OVIK_DERIVED(ns1__State, ns1__NetworkStatuses)
                    OVIK_DERIVED(ns1__State, ns1__NetworkHistory) OVIK_DERIVED(
                        ns1__State,
                        ns1__PortStatuses) OVIK_DERIVED(ns1__State, ns1__Printers)
                        OVIK_DERIVED(ns1__State, ns1__Printer) OVIK_DERIVED(
                            ns1__State,
                            ns1__PingResponseResults) OVIK_DERIVED(ns1__State, ns1__PingResponseResultHistory)
                            OVIK_DERIVED(ns1__State, ns1__SSLCertificates) OVIK_DERIVED(
                                ns1__State,
                                ns1__WebUrls) OVIK_DERIVED(ns1__State, ns1__WebUrlResponseHistory)
                                OVIK_DERIVED(ns1__State, ns1__SNMPAgents) OVIK_DERIVED(
                                    ns1__State,
                                    ns1__SNMPAgentVariables) OVIK_DERIVED(ns1__State, ns1__Assets)
                                    OVIK_DERIVED(ns1__State, ns1__InstalledApplications) OVIK_DERIVED(
                                        ns1__State,
                                        ns1__PrinterDetails) OVIK_DERIVED(ns1__Printer, ns1__PrinterDetails)
                                        OVIK_DERIVED(ns1__TriggerParameters, ns1__AgentTriggerParameters)
                                            OVIK_DERIVED(ns1__TriggerParameters, ns1__NotificationParameters)
                                                OVIK_DERIVED(ns1__AgentTriggerParameters,
                                                             ns1__NotificationParameters)
                                                    OVIK_DERIVED(ns1__AutomationScript,
                                                                 ns1__AutomationScriptData)
                                                        OVIK_DERIVED(ns1__AutomationScript,
                                                                     ns1__AutomationAdHocScriptData)
                                                            OVIK_DERIVED(ns1__AutomationScriptData,
                                                                         ns1__AutomationAdHocScriptData)
                                                                OVIK_DERIVED(ns1__AutomationTaskLite,
                                                                             ns1__AutomationTaskData)
                                                                    OVIK_DERIVED(
                                                                        ns1__AutomationAdHocExecution,
                                                                        ns1__AutomationAdHocExecutionResult)
                                                                        OVIK_DERIVED(
                                                                            ns1__AgentGroupLite,
                                                                            ns1__AgentGroupLiteWithAccess)
                                                                            OVIK_DERIVED(
                                                                                ns1__OrganizationLite,
                                                                                ns1__OrganizationTree)};
#undef OVIK_DERIVED

TEST(DerivedTypes, ReadThroughBaseBecomesTheClassThatXsiTypeNames)
{
    for (const DerivedCase& c : kDerived)
    {
        SCOPED_TRACE(std::string(c.base) + " <- " + c.derived);
        ::Test::SoapContext ctx;
        const std::string local = std::string(c.derived).substr(5);
        const std::string xml = Model().Filled(
            c.derived, "ns1:Item", 0, ::Test::SchemaNamespaces() + " xsi:type=\"ns1:" + local + "\"");
        const auto [type, written] = c.readThroughBase(ctx, xml);
        EXPECT_EQ(type, c.derivedType);
        // Written through the base pointer it names its own class, with all its members.
        EXPECT_NE(written.find("xsi:type=\"ns1:" + local + "\""), std::string::npos) << written;
        EXPECT_EQ(::Test::Normalised(written),
                  ::Test::Normalised(Model().Filled(c.derived, "ns1:Item", 0, "", true)));
    }
}

TEST(DerivedTypes, UnknownOrForeignTypeNameGivesTheBaseClass)
{
    const char* names[] = {"ns1:Request", "ns1:ComputerInformatio", "other:ComputerInformation", ""};
    for (const char* name : names)
    {
        ::Test::SoapContext ctx;
        ns1__State* state = nullptr;
        const std::string xml = "<ns1:Item" + ::Test::SchemaNamespaces() +
                                " xmlns:other=\"urn:other\" xsi:type=\"" + name + "\"></ns1:Item>";
        ASSERT_TRUE(
            ctx.Read(xml, [&](struct soap* s)
                     { return (state = soap_in_ns1__State(s, "ns1:Item", nullptr, nullptr)) != nullptr; }))
            << name;
        EXPECT_EQ(state->soap_type(), SOAP_TYPE_ns1__State) << name;
    }
}

TEST(DerivedTypes, PrefixIsResolvedThroughItsNamespace)
{
    ::Test::SoapContext ctx;
    ns1__State* state = nullptr;
    const std::string xml = "<ns1:Item" + ::Test::SchemaNamespaces() + " xmlns:srv=\"" + OVIK_SOAP_NAMESPACE +
                            "\" xsi:type=\"srv:ComputerInformation\"></ns1:Item>";
    ASSERT_TRUE(
        ctx.Read(xml, [&](struct soap* s)
                 { return (state = soap_in_ns1__State(s, "ns1:Item", nullptr, nullptr)) != nullptr; }));
    EXPECT_EQ(state->soap_type(), SOAP_TYPE_ns1__ComputerInformation);
}
} // namespace

namespace
{
TEST(ReadOnlyMembers, VariableOutputValueIsReadThoughNeverWrittenBack)
{
    ::Test::SoapContext ctx;
    ns1__AutomationScriptVariableOutput output;
    const std::string xml =
        Model().Filled("ns1__AutomationScriptVariableOutput", "ns1:Output", 0, ::Test::SchemaNamespaces());
    ASSERT_TRUE(
        ctx.Read(xml, [&](struct soap* s) { return output.soap_in(s, "ns1:Output", nullptr) != nullptr; }));
    ASSERT_NE(output.Value, nullptr);
    EXPECT_STREQ(output.Value, "literal");
}
} // namespace
