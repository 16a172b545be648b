// Broken and hostile registration answers: the reader gives its error code and
// the proxy stays usable; nothing crashes.

#include "FakeTransport.h"
#include "soapTessalineSoapProxy.h"

#include <gtest/gtest.h>
#include <string>

#include OVIK_SOAP_NSMAP

namespace
{
const std::string kEnvelopeStart = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                   "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soap:Body>";
const std::string kEnvelopeEnd = "</soap:Body></soap:Envelope>";

std::string Answer(const std::string& result)
{
    return kEnvelopeStart + "<RegisterOnlineResponse xmlns=\"" + OVIK_SOAP_NAMESPACE +
           "\"><RegisterOnlineResult>" + result + "</RegisterOnlineResult></RegisterOnlineResponse>" +
           kEnvelopeEnd;
}

std::string Commands(size_t count)
{
    std::string items;
    items.reserve(count * 48);
    for (size_t i = 0; i < count; ++i)
        items += "<Request><Command>GET_PROCESSES</Command></Request>";
    return items;
}

class BadInput : public ::testing::Test
{
  protected:
    // The result code of receiving this envelope as the RegisterOnline answer.
    // What was read stays readable until the next Receive.
    int Receive(const std::string& envelope)
    {
        proxy.destroy();
        _ns1__RegisterOnline request;
        EXPECT_EQ(proxy.send_RegisterOnline("http://server.test/Tessaline.asmx", nullptr, &request), SOAP_OK);
        transport.SetAnswer("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                            std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
        return proxy.recv_RegisterOnline(&response);
    }

    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    _ns1__RegisterOnlineResponse response;
};

TEST_F(BadInput, EveryTruncationIsAnError)
{
    const std::string whole = Answer(Commands(2) + "<Request xsi:nil=\"true\"/>");
    ASSERT_EQ(Receive(whole), SOAP_OK);
    // Any cut before the envelope's last end tag is complete leaves the document unfinished.
    for (size_t length = 0; length + 1 < whole.size(); ++length)
        EXPECT_NE(Receive(whole.substr(0, length)), SOAP_OK) << "cut at " << length;
    EXPECT_EQ(Receive(whole), SOAP_OK) << "the proxy is still usable";
}

TEST_F(BadInput, WrongNamespacesAndValueTypes)
{
    // The codes are the runtime's; what matters is that each is an error.
    const struct
    {
        const char* what;
        std::string envelope;
        int expected;
    } cases[] = {
        {"response in another namespace",
         kEnvelopeStart + "<RegisterOnlineResponse xmlns=\"urn:other\"/>" + kEnvelopeEnd, 200},
        {"envelope in another namespace",
         "<soap:Envelope xmlns:soap=\"urn:not-soap\"><soap:Body/></soap:Envelope>", SOAP_TAG_MISMATCH},
        {"command that is no name and no number", Answer("<Request><Command>abc</Command></Request>"),
         SOAP_TYPE},
        {"command number out of range", Answer("<Request><Command>365</Command></Request>"), SOAP_TYPE},
        {"command with child elements", Answer("<Request><Command><x>1</x></Command></Request>"), SOAP_EMPTY},
        {"not XML at all", "HELLO", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Receive(c.envelope), c.expected) << c.what;
}

TEST_F(BadInput, ItemsInAnotherNamespaceAreNotCommands)
{
    ASSERT_EQ(Receive(Answer("<Request xmlns=\"urn:other\"><Command>GET_PROCESSES</Command></Request>")),
              SOAP_OK);
    ASSERT_NE(response.RegisterOnlineResult, nullptr);
    EXPECT_TRUE(response.RegisterOnlineResult->Request.empty());
}

TEST_F(BadInput, DeepNestingEndsWithTheLevelError)
{
    // Inside a command, where the first unknown child is kept as a DOM tree.
    const auto nested = [](size_t depth)
    {
        std::string open, close;
        for (size_t i = 0; i < depth; ++i)
        {
            open += "<a>";
            close += "</a>";
        }
        return "<Request><Command>GET_PROCESSES</Command>" + open + close + "</Request>";
    };
    EXPECT_EQ(Receive(Answer(nested(100))), SOAP_OK);
    EXPECT_EQ(Receive(Answer(nested(10000))), SOAP_LEVEL);
    EXPECT_EQ(Receive(Answer(nested(100000))), SOAP_LEVEL);
}

TEST_F(BadInput, ListLimitIsTheRuntimesHundredThousandAndOne)
{
    ASSERT_EQ(Receive(Answer(Commands(100001))), SOAP_OK);
    EXPECT_EQ(Receive(Answer(Commands(100002))), SOAP_OCCURS);
}
} // namespace
