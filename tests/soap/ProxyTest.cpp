// What the client proxy makes of the server's answers, over the in-process fake
// transport: result codes of empty, foreign, refused and fault answers under
// either envelope prefix, SOAP headers, and the proxy's reset and copy.

#include "FakeTransport.h"
#include "soapTessalineSoapProxy.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

#include OVIK_SOAP_NSMAP

namespace
{
constexpr const char* kEndpoint = "http://server.test/Tessaline.asmx";
const std::string kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
const std::string kSoap12 = "http://www.w3.org/2003/05/soap-envelope";

std::string Http(int status, const std::string& reason, const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// An envelope whose namespace is bound to the given prefix.
std::string Envelope(const std::string& prefix, const std::string& body, const std::string& header = "",
                     const std::string& ns = kSoap11)
{
    const std::string p = prefix + ":";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><" + p + "Envelope xmlns:" + prefix + "=\"" + ns +
           "\">" + (header.empty() ? "" : "<" + p + "Header>" + header + "</" + p + "Header>") + "<" + p +
           "Body>" + body + "</" + p + "Body></" + p + "Envelope>";
}

std::string Fault11(const std::string& prefix, const std::string& code)
{
    const std::string p = prefix + ":";
    return "<" + p + "Fault>" + (code.empty() ? "" : "<faultcode>" + p + code + "</faultcode>") +
           "<faultstring>Ungültige Anmeldung</faultstring></" + p + "Fault>";
}

std::string RegisterOnlineAnswer(const std::string& prefix, const std::string& commands)
{
    return Envelope(prefix, "<RegisterOnlineResponse xmlns=\"" + std::string(OVIK_SOAP_NAMESPACE) +
                                "\"><RegisterOnlineResult>" + commands +
                                "</RegisterOnlineResult></RegisterOnlineResponse>");
}

// A proxy in the client's mode on a fake transport, with a sent request so
// that an answer can be received.
struct Exchange
{
    Exchange()
    {
        _ns1__RegisterOnline request;
        EXPECT_EQ(proxy.send_RegisterOnline(kEndpoint, nullptr, &request), SOAP_OK);
    }
    int Receive(const std::string& answer)
    {
        transport.SetAnswer(answer);
        return proxy.recv_RegisterOnline(&response);
    }

    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    _ns1__RegisterOnlineResponse response;
};

TEST(ProxyAnswers, ResultCodes)
{
    const std::string commands = "<Request><Command>GET_PROCESSES</Command></Request>";
    const struct
    {
        const char* what;
        std::string answer;
        int expected;
    } cases[] = {
        {"the response element", Http(200, "OK", RegisterOnlineAnswer("soap", commands)), SOAP_OK},
        {"200 with an empty Body", Http(200, "OK", Envelope("soap", "")), SOAP_OK},
        {"200 with a foreign element", Http(200, "OK", Envelope("soap", "<x:Other xmlns:x=\"urn:x\"/>")),
         200},
        {"403 without envelope", Http(403, "Forbidden", "<html>no</html>"), 403},
        {"407 from a proxy", Http(407, "Proxy Authentication Required", ""), 407},
        {"500 without envelope", Http(500, "Internal Server Error", ""), 500},
        {"Client fault, SOAP-ENV prefix",
         Http(500, "Error", Envelope("SOAP-ENV", Fault11("SOAP-ENV", "Client"))), SOAP_CLI_FAULT},
        {"Client fault, soap prefix", Http(500, "Error", Envelope("soap", Fault11("soap", "Client"))),
         SOAP_CLI_FAULT},
        {"Server fault, SOAP-ENV prefix",
         Http(500, "Error", Envelope("SOAP-ENV", Fault11("SOAP-ENV", "Server"))), SOAP_SVR_FAULT},
        {"Server fault, soap prefix", Http(500, "Error", Envelope("soap", Fault11("soap", "Server"))),
         SOAP_SVR_FAULT},
        {"Server fault, any other prefix", Http(500, "Error", Envelope("e", Fault11("e", "Server"))),
         SOAP_SVR_FAULT},
        {"fault without faultcode", Http(500, "Error", Envelope("soap", Fault11("soap", ""))),
         SOAP_SVR_FAULT},
        {"MustUnderstand fault", Http(500, "Error", Envelope("soap", Fault11("soap", "MustUnderstand"))),
         SOAP_MUSTUNDERSTAND},
        {"VersionMismatch fault", Http(500, "Error", Envelope("soap", Fault11("soap", "VersionMismatch"))),
         SOAP_VERSIONMISMATCH},
        {"fault code of no standard name", Http(500, "Error", Envelope("soap", Fault11("soap", "Throttled"))),
         SOAP_FAULT},
        {"fault code in another namespace",
         Http(500, "Error",
              Envelope("soap", "<soap:Fault><faultcode xmlns:x=\"urn:x\">x:Client</faultcode>"
                               "<faultstring>f</faultstring></soap:Fault>")),
         SOAP_FAULT},
        {"fault with status 200", Http(200, "OK", Envelope("soap", Fault11("soap", "Client"))),
         SOAP_CLI_FAULT},
        {"SOAP 1.2 Sender fault",
         Http(500, "Error",
              Envelope("env",
                       "<env:Fault><env:Code><env:Value>env:Sender</env:Value></env:Code>"
                       "<env:Reason><env:Text xml:lang=\"de\">Ungültige "
                       "Anmeldung</env:Text></env:Reason></env:Fault>",
                       "", kSoap12)),
         SOAP_CLI_FAULT},
    };
    for (const auto& c : cases)
    {
        Exchange exchange;
        EXPECT_EQ(exchange.Receive(c.answer), c.expected) << c.what;
        EXPECT_EQ(exchange.proxy.error, c.expected) << c.what << ": the code stays in the context";
    }
}

TEST(ProxyAnswers, FaultTextStaysReadable)
{
    for (const char* prefix : {"SOAP-ENV", "soap"})
    {
        Exchange exchange;
        ASSERT_EQ(exchange.Receive(Http(500, "Error", Envelope(prefix, Fault11(prefix, "Server")))),
                  SOAP_SVR_FAULT);
        ASSERT_NE(exchange.proxy.soap_fault_string(), nullptr) << prefix;
        EXPECT_STREQ(exchange.proxy.soap_fault_string(), "Ungültige Anmeldung") << prefix;
        ASSERT_NE(exchange.proxy.soap_fault_subcode(), nullptr) << prefix;
        EXPECT_STREQ(exchange.proxy.soap_fault_subcode(), "SOAP-ENV:Server") << prefix;
    }
}

TEST(ProxyAnswers, EmptyBodyResetsTheResponse)
{
    Exchange exchange;
    ASSERT_EQ(exchange.Receive(Http(200, "OK", RegisterOnlineAnswer("soap", ""))), SOAP_OK);
    ASSERT_NE(exchange.response.RegisterOnlineResult, nullptr);

    _ns1__RegisterOnline request;
    ASSERT_EQ(exchange.proxy.send_RegisterOnline(nullptr, nullptr, &request), SOAP_OK);
    EXPECT_EQ(exchange.Receive(Http(200, "OK", Envelope("soap", ""))), SOAP_OK);
    EXPECT_EQ(exchange.response.RegisterOnlineResult, nullptr);
}

TEST(ProxyAnswers, NullResponseReadsNothing)
{
    Exchange exchange;
    exchange.transport.SetAnswer("not even HTTP");
    EXPECT_EQ(exchange.proxy.recv_RegisterOnline(nullptr), SOAP_OK);
}

TEST(ProxyAnswers, SoapHeaders)
{
    const std::string ns = OVIK_SOAP_NAMESPACE;
    const std::string body = "<RegisterOnlineResponse xmlns=\"" + ns + "\"/>";
    const std::string plain = "<h:Trace xmlns:h=\"urn:h\">abc</h:Trace>";
    const std::string mustUnderstand = "<h:Trace xmlns:h=\"urn:h\" soap:mustUnderstand=\"1\">abc</h:Trace>";
    const std::string otherActor =
        "<h:Trace xmlns:h=\"urn:h\" soap:mustUnderstand=\"1\" soap:actor=\"urn:someone-else\">abc</h:Trace>";

    {
        Exchange exchange;
        EXPECT_EQ(exchange.Receive(Http(200, "OK", Envelope("soap", body, plain))), SOAP_OK);
        EXPECT_NE(exchange.proxy.soap_header(), nullptr) << "a header record is kept";
        exchange.proxy.soap_noheader();
        EXPECT_EQ(exchange.proxy.soap_header(), nullptr);
    }
    {
        Exchange exchange;
        EXPECT_EQ(exchange.Receive(Http(200, "OK", Envelope("soap", body))), SOAP_OK);
        EXPECT_EQ(exchange.proxy.soap_header(), nullptr) << "an answer without header leaves none";
    }
    {
        // An entry this node must understand is refused unless the context
        // has a callback for unexpected elements, as every connection has.
        Exchange exchange;
        EXPECT_EQ(exchange.Receive(Http(200, "OK", Envelope("soap", body, mustUnderstand))),
                  SOAP_MUSTUNDERSTAND);
    }
    {
        Exchange exchange;
        exchange.proxy.fignore = [](struct soap*, const char*) { return static_cast<int>(SOAP_OK); };
        EXPECT_EQ(exchange.Receive(Http(200, "OK", Envelope("soap", body, mustUnderstand))), SOAP_OK);
    }
    {
        Exchange exchange;
        EXPECT_EQ(exchange.Receive(Http(200, "OK", Envelope("soap", body, otherActor))), SOAP_OK)
            << "an entry addressed to another node is skipped";
    }
}

TEST(ProxyLifecycle, ResetDropsModesAndEndpoint)
{
    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    _ns1__RegisterOnline request;
    ASSERT_EQ(proxy.send_RegisterOnline(kEndpoint, nullptr, &request), SOAP_OK);
    ASSERT_NE(proxy.soap_endpoint, nullptr);

    proxy.reset();
    EXPECT_EQ(proxy.soap_endpoint, nullptr);
    EXPECT_EQ(proxy.imode, 0);
    EXPECT_EQ(proxy.omode, 0);
    EXPECT_EQ(proxy.namespaces[0].id, std::string("SOAP-ENV")) << "the namespace table is installed again";
}

TEST(ProxyLifecycle, CopyStartsWithoutEndpoint)
{
    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    _ns1__RegisterOnline request;
    ASSERT_EQ(proxy.send_RegisterOnline(kEndpoint, nullptr, &request), SOAP_OK);

    std::unique_ptr<TessalineSoapProxy> copy(proxy.copy());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->soap_endpoint, nullptr);
    EXPECT_EQ(copy->omode & SOAP_C_UTFSTRING, SOAP_C_UTFSTRING) << "the modes are copied";

    // The copy shares the fake transport's callbacks, so its call is seen too:
    // it goes to the compiled-in default, the original keeps its endpoint.
    ASSERT_EQ(copy->send_RegisterOnline(nullptr, nullptr, &request), SOAP_OK);
    EXPECT_NE(transport.LastEndpoint().find(".invalid/Tessaline.asmx"), std::string::npos)
        << transport.LastEndpoint();
    ASSERT_EQ(proxy.send_RegisterOnline(nullptr, nullptr, &request), SOAP_OK);
    EXPECT_EQ(transport.LastEndpoint(), kEndpoint);
}

TEST(ProxyLifecycle, FailedCallLeavesTheProxyUsable)
{
    Exchange exchange;
    ASSERT_EQ(exchange.Receive(Http(500, "Error", Envelope("soap", Fault11("soap", "Server")))),
              SOAP_SVR_FAULT);
    _ns1__RegisterOnline request;
    ASSERT_EQ(exchange.proxy.send_RegisterOnline(nullptr, nullptr, &request), SOAP_OK);
    EXPECT_EQ(
        exchange.Receive(Http(
            200, "OK", RegisterOnlineAnswer("soap", "<Request><Command>GET_PROCESSES</Command></Request>"))),
        SOAP_OK);
    ASSERT_NE(exchange.response.RegisterOnlineResult, nullptr);
    EXPECT_EQ(exchange.response.RegisterOnlineResult->Request.size(), 1u);
}
} // namespace
