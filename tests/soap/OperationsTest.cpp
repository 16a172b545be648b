// Every operation of the service, through both bindings, over the in-process
// fake transport: what goes on the wire and that the answer is taken.

#include "FakeTransport.h"
#include "soapTessalineSoapProxy.h"

#include <gtest/gtest.h>
#include <string>

#include OVIK_SOAP_NSMAP

namespace
{
constexpr const char* kEndpoint = "http://server.test/Tessaline.asmx";

struct Operation
{
    const char* name;
    int (*send)(TessalineSoapProxy&);
    int (*sendSecond)(TessalineSoapProxy&);
    int (*recv)(TessalineSoapProxy&);
};

#define OVIK_COMPLEX(name, id)
#define OVIK_ELEMENT(name, id)
#define OVIK_ENUM(name, id)
#define OVIK_OPERATION(op)                                                                                   \
    {#op,                                                                                                    \
     [](TessalineSoapProxy& p)                                                                               \
     {                                                                                                       \
         _ns1__##op request;                                                                                 \
         return p.send_##op(nullptr, nullptr, &request);                                                     \
     },                                                                                                      \
     [](TessalineSoapProxy& p)                                                                               \
     {                                                                                                       \
         _ns1__##op request;                                                                                 \
         return p.send_##op##_(nullptr, nullptr, &request);                                                  \
     },                                                                                                      \
     [](TessalineSoapProxy& p)                                                                               \
     {                                                                                                       \
         _ns1__##op##Response response;                                                                      \
         return p.recv_##op(&response);                                                                      \
     }},
const Operation kOperations[] = {
#include "SchemaTypes.inc"
};
void PrintTo(const Operation& op, std::ostream* os)
{
    *os << op.name;
}

#undef OVIK_COMPLEX
#undef OVIK_ELEMENT
#undef OVIK_ENUM
#undef OVIK_OPERATION

std::string Header(const std::string& message, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const size_t start = message.find(key);
    if (start == std::string::npos)
        return "<missing>";
    const size_t value = start + key.size();
    return message.substr(value, message.find("\r\n", value) - value);
}

std::string Body(const std::string& message)
{
    const size_t end = message.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : message.substr(end + 4);
}

class OperationsTest : public ::testing::TestWithParam<Operation>
{
  protected:
    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
};

TEST(OperationTable, HasEveryOperationOnce)
{
    ASSERT_EQ(std::size(kOperations), 78u);
    EXPECT_STREQ(kOperations[0].name, "SendAgentData");
    EXPECT_STREQ(kOperations[2].name, "RegisterOnline");
    EXPECT_STREQ(kOperations[77].name, "SetInstalledApplications");
}

TEST_P(OperationsTest, RequestFormAndBothBindingsSendTheSameBytes)
{
    const Operation& op = GetParam();
    const std::string name = op.name;
    proxy.soap_endpoint = kEndpoint;

    ASSERT_EQ(op.send(proxy), SOAP_OK) << name;
    const std::string first = transport.Sent();
    EXPECT_EQ(first.rfind("POST /Tessaline.asmx HTTP/1.1\r\n", 0), 0u) << first.substr(0, 60);
    EXPECT_EQ(Header(first, "Host"), "server.test");
    EXPECT_EQ(Header(first, "Content-Type"), "text/xml; charset=utf-8");
    EXPECT_EQ(Header(first, "SOAPAction"), "\"" + std::string(OVIK_SOAP_NAMESPACE) + "/" + name + "\"");

    const std::string body = Body(first);
    EXPECT_EQ(Header(first, "Content-Length"), std::to_string(body.size()));
    // Literal style: the request element is the Body's only child, without
    // xsi:type, encodingStyle or references.
    const std::string open = "<SOAP-ENV:Body><ns1:" + name + ">";
    const std::string openEmpty = "<SOAP-ENV:Body><ns1:" + name + "/>";
    EXPECT_TRUE(body.find(open) != std::string::npos || body.find(openEmpty) != std::string::npos) << body;
    if (body.find(open) != std::string::npos)
    {
        EXPECT_NE(body.find("</ns1:" + name + "></SOAP-ENV:Body>"), std::string::npos) << body;
    }
    EXPECT_EQ(body.find("encodingStyle"), std::string::npos);
    EXPECT_EQ(body.find("xsi:type"), std::string::npos);
    EXPECT_EQ(body.find("href="), std::string::npos);

    transport.ClearSent();
    ASSERT_EQ(op.sendSecond(proxy), SOAP_OK) << name;
    EXPECT_EQ(transport.Sent(), first) << name;
}

TEST_P(OperationsTest, TakesItsResponseElement)
{
    const Operation& op = GetParam();
    const std::string name = op.name;
    proxy.soap_endpoint = kEndpoint;
    ASSERT_EQ(op.send(proxy), SOAP_OK);
    transport.SetAnswer(
        ::Test::FakeTransport::Http200("<" + name + "Response xmlns=\"" + OVIK_SOAP_NAMESPACE + "\"/>"));
    EXPECT_EQ(op.recv(proxy), SOAP_OK) << name << ": " << proxy.error;
}

TEST_P(OperationsTest, RefusesAnotherOperationsResponse)
{
    const Operation& op = GetParam();
    proxy.soap_endpoint = kEndpoint;
    ASSERT_EQ(op.send(proxy), SOAP_OK);
    // A foreign element in place of the response is an error, never a quiet success.
    transport.SetAnswer(::Test::FakeTransport::Http200("<NoSuchOperationResponse xmlns=\"" +
                                                       std::string(OVIK_SOAP_NAMESPACE) + "\"/>"));
    EXPECT_NE(op.recv(proxy), SOAP_OK) << op.name;
}

INSTANTIATE_TEST_SUITE_P(AllOperations, OperationsTest, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<Operation>& info) { return info.param.name; });

TEST(Proxy, EnvelopeDeclaresTheSixPrefixes)
{
    TessalineSoapProxy proxy(SOAP_C_UTFSTRING);
    ::Test::FakeTransport transport(&proxy);
    _ns1__GetServerInfo request;
    ASSERT_EQ(proxy.send_GetServerInfo(kEndpoint, nullptr, &request), SOAP_OK);
    const std::string body = Body(transport.Sent());
    for (const char* decl :
         {"xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"",
          "xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\"",
          "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"",
          "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"", "xmlns:ns2=\"http://microsoft.com/wsdl/types/\""})
        EXPECT_NE(body.find(decl), std::string::npos) << decl;
    EXPECT_NE(body.find("xmlns:ns1=\"" + std::string(OVIK_SOAP_NAMESPACE) + "\""), std::string::npos);
    // One URI, last path segment "tessaline".
    const std::string ns = OVIK_SOAP_NAMESPACE;
    EXPECT_EQ(ns.substr(ns.rfind('/')), "/tessaline");
}

TEST(Proxy, DefaultEndpointIsAnHttpsPlaceholderThatNeverResolves)
{
    TessalineSoapProxy proxy(SOAP_C_UTFSTRING);
    ::Test::FakeTransport transport(&proxy);
    _ns1__GetServerInfo request;
    ASSERT_EQ(proxy.send_GetServerInfo(nullptr, nullptr, &request), SOAP_OK);
    const std::string endpoint = transport.LastEndpoint();
    EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
    EXPECT_NE(endpoint.find(".invalid/Tessaline.asmx"), std::string::npos) << endpoint;
}

TEST(Proxy, EndpointGivenToOneCallStaysForTheNext)
{
    TessalineSoapProxy proxy(SOAP_C_UTFSTRING);
    ::Test::FakeTransport transport(&proxy);
    _ns1__GetServerInfo request;
    ASSERT_EQ(proxy.send_GetServerInfo("http://first.test/Tessaline.asmx", nullptr, &request), SOAP_OK);
    ASSERT_EQ(proxy.send_GetServerInfo(nullptr, nullptr, &request), SOAP_OK);
    EXPECT_EQ(transport.LastEndpoint(), "http://first.test/Tessaline.asmx");
    EXPECT_EQ(transport.Connects(), 2);
}

TEST(Proxy, MisspeltMemberNamesGoOnTheWireAsTheServerSpellsThem)
{
    TessalineSoapProxy proxy(SOAP_C_UTFSTRING);
    ::Test::FakeTransport transport(&proxy);
    _ns1__GetAgentGroup group;
    group.agetGroupId = 5000000000LL;
    ASSERT_EQ(proxy.send_GetAgentGroup(kEndpoint, nullptr, &group), SOAP_OK);
    EXPECT_NE(transport.Sent().find("<ns1:agetGroupId>5000000000</ns1:agetGroupId>"), std::string::npos);

    transport.ClearSent();
    _ns1__SetPortStatuses ports;
    ns1__PortStatuses statuses;
    ports.portStatues = &statuses;
    ASSERT_EQ(proxy.send_SetPortStatuses(kEndpoint, nullptr, &ports), SOAP_OK);
    EXPECT_NE(transport.Sent().find("<ns1:SetPortStatuses><ns1:portStatues>"), std::string::npos)
        << Body(transport.Sent());
}
} // namespace
