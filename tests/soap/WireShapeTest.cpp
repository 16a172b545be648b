// The element shapes that the server relies on, written out in full: member
// names and order, nil for unset nillable members, required members always.

#include "SoapIo.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace
{
std::string Nil(const std::string& name)
{
    return "<ns1:" + name + " xsi:nil=\"true\"/>";
}
std::string El(const std::string& name, const std::string& text)
{
    return "<ns1:" + name + ">" + text + "</ns1:" + name + ">";
}

template <class T> std::function<int(struct soap*)> Writer(std::function<void(T&)> fill, const char* tag)
{
    return [fill, tag](struct soap* s)
    {
        T object;
        fill(object);
        return object.soap_out(s, tag, -1, "");
    };
}

struct ShapeCase
{
    const char* what;
    std::function<int(struct soap*)> write;
    std::string expected;
};

TEST(WireShapes, AsTheServerExpectsThem)
{
    static std::string uuid = "u-1", execution = "e-1", text = "x";
    static ns1__ServiceCurrentInfo info;
    static ns1__AutomationAdHocExecutionResult result;
    const ShapeCase cases[] = {
        {"computer record with nothing set",
         Writer<ns1__ComputerInformation>([](auto&) {}, "ns1:ComputerInformation"),
         "<ns1:ComputerInformation>" + El("IsOnline", "false") + El("ComputerType", "0") +
             El("IsReadOnly", "false") + El("NotifyWhenOffline", "false") + El("NotifyIPChange", "false") +
             El("CPU", "0") + El("Memory", "0") + El("Users", "0") + El("WoWPort", "0") +
             El("NCritical", "0") + El("NElevated", "0") + El("NNormal", "0") + El("NLow", "0") +
             El("Maintenance", "false") + El("DiagnosticLogging", "false") +
             Nil("DiagnosticLoggingExpirationTime") + Nil("AgentGroupId") + El("UpTimeSeconds", "0") +
             El("ComputerID", "0") + Nil("SubType") + Nil("LastSeen") + "</ns1:ComputerInformation>"},
        {"organization structure with nothing set",
         Writer<ns1__OrganizationStructure>([](auto&) {}, "ns1:OrganizationStructure"),
         "<ns1:OrganizationStructure>" + Nil("GroupId") + Nil("SiteId") + Nil("OrganizationId") +
             "</ns1:OrganizationStructure>"},
        {"statistics entry with nothing set",
         Writer<ns1__ComputerStatisticsDetails>([](auto&) {}, "ns1:ComputerStatisticsDetails"),
         "<ns1:ComputerStatisticsDetails>" + El("DateTime", "1970-01-01T00:00:00Z") +
             El("ValueType", "CPU_USAGE") + Nil("ValueInteger") + Nil("ValueNumeric") + Nil("ValueBoolean") +
             Nil("ValueIntegerMin") + Nil("ValueNumericMin") + Nil("ValueIntegerMax") +
             Nil("ValueNumericMax") + "</ns1:ComputerStatisticsDetails>"},
        {"notification request: priority always written",
         Writer<_ns1__AddNotification>([](auto&) {}, "ns1:AddNotification"),
         "<ns1:AddNotification>" + El("priority", "CRITICAL") + "</ns1:AddNotification>"},
        {"notification request: computer identifier last",
         Writer<_ns1__AddNotificationWithTitle>(
             [](auto& r)
             {
                 r.computerIdentifier = &text;
                 r.title = &text;
                 r.message = &text;
             },
             "ns1:AddNotificationWithTitle"),
         "<ns1:AddNotificationWithTitle>" + El("priority", "CRITICAL") + El("title", "x") +
             El("message", "x") + El("computerIdentifier", "x") + "</ns1:AddNotificationWithTitle>"},
        {"server info request: no members", Writer<_ns1__GetServerInfo>([](auto&) {}, "ns1:GetServerInfo"),
         "<ns1:GetServerInfo/>"},
        {"update check: no credentials",
         Writer<_ns1__CheckForUpdate>([](auto& r) { r.info = &info; }, "ns1:CheckForUpdate"),
         "<ns1:CheckForUpdate><ns1:info>" + El("ComputerType", "0") + El("AgentArchitecture", "UNKNOWN") +
             El("AgentOS", "UNKNOWN") + "</ns1:info></ns1:CheckForUpdate>"},
        {"acknowledgement: request id always written",
         Writer<_ns1__AcknowledgeCommandRequest>([](auto&) {}, "ns1:AcknowledgeCommandRequest"),
         "<ns1:AcknowledgeCommandRequest>" + El("requestId", "0") + "</ns1:AcknowledgeCommandRequest>"},
        {"internal request: user name with capital N, no password",
         Writer<_ns1__CreateInternalRequest>([](auto& r) { r.userName = &text; },
                                             "ns1:CreateInternalRequest"),
         "<ns1:CreateInternalRequest>" + El("operationType", "Register") + El("userName", "x") +
             "</ns1:CreateInternalRequest>"},
        {"ad hoc script data: account between script and execution",
         Writer<_ns1__GetAutomationAdHocScriptData>(
             [](auto& r)
             {
                 r.scriptUUID = &uuid;
                 r.executionId = &execution;
                 r.accountId = 3;
             },
             "ns1:GetAutomationAdHocScriptData"),
         "<ns1:GetAutomationAdHocScriptData>" + El("scriptUUID", "u-1") + El("accountId", "3") +
             El("executionId", "e-1") + "</ns1:GetAutomationAdHocScriptData>"},
        {"ad hoc result: account after the value",
         Writer<_ns1__SetAutomationAdHocExecutionResult>([](auto& r) { r.value = &result; },
                                                         "ns1:SetAutomationAdHocExecutionResult"),
         "<ns1:SetAutomationAdHocExecutionResult><ns1:value>" + El("StartTime", "1970-01-01T00:00:00Z") +
             Nil("EndTime") + El("State", "Running") + El("ExecutingAsUser", "false") + El("ExitCode", "0") +
             El("OutputTrimmed", "false") + "</ns1:value>" + El("accountId", "0") +
             "</ns1:SetAutomationAdHocExecutionResult>"},
    };
    for (const ShapeCase& c : cases)
    {
        ::Test::SoapContext ctx;
        EXPECT_EQ(::Test::Normalised(ctx.Write(c.write)), c.expected) << c.what;
    }
}
} // namespace
