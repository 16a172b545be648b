// Answers built to hurt the reader: elements typed or named xsd:anyType that
// carry an id (once an endless recursion), and a mix of hostile answers read
// over and over, after which the heap must be back where it was.

#include "FakeTransport.h"
#include "SoapIo.h"
#include "soapTessalineSoapProxy.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sstream>
#include <string>

namespace
{
const std::string kEnvelopeStart = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                   "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                   " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                                   " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>";
const std::string kEnvelopeEnd = "</soap:Body></soap:Envelope>";

std::string Answer(const std::string& commands, const std::string& afterResponse = "")
{
    return kEnvelopeStart + "<RegisterOnlineResponse xmlns=\"" + OVIK_SOAP_NAMESPACE +
           "\"><RegisterOnlineResult>" + commands + "</RegisterOnlineResult></RegisterOnlineResponse>" +
           afterResponse + kEnvelopeEnd;
}

class HostileAnswer : public ::testing::Test
{
  protected:
    int Receive(const std::string& envelope)
    {
        _ns1__RegisterOnline request;
        EXPECT_EQ(proxy.send_RegisterOnline("http://server.test/Tessaline.asmx", nullptr, &request), SOAP_OK);
        transport.SetAnswer("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                            std::to_string(envelope.size()) + "\r\n\r\n" + envelope);
        const int rc = proxy.recv_RegisterOnline(&response);
        transport.ClearSent();
        return rc;
    }

    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    _ns1__RegisterOnlineResponse response;
};

TEST_F(HostileAnswer, AnyTypeWithIdEndsAndTheAnswerStillReads)
{
    const std::string command = "<Request><Command>GET_PROCESSES</Command>";
    const struct
    {
        const char* where;
        std::string envelope;
    } cases[] = {
        {"typed xsd:anyType inside a command",
         Answer(command + "<Odd id=\"a1\" xsi:type=\"xsd:anyType\">x<y>z</y></Odd></Request>")},
        {"named xsd:anyType inside a command",
         Answer(command + "<xsd:anyType id=\"a1\">x</xsd:anyType></Request>")},
        {"typed xsd:anyType after the response element",
         Answer(command + "</Request>", "<Odd id=\"a1\" xsi:type=\"xsd:anyType\">x</Odd>")},
        {"named xsd:anyType after the response element",
         Answer(command + "</Request>", "<xsd:anyType id=\"a1\">x</xsd:anyType>")},
        {"nested inside each other",
         Answer(command +
                "<Odd id=\"a1\" xsi:type=\"xsd:anyType\"><In id=\"a2\" xsi:type=\"xsd:anyType\">x</In>"
                "</Odd></Request>")},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(Receive(c.envelope), SOAP_OK) << c.where;
        ASSERT_NE(response.RegisterOnlineResult, nullptr) << c.where;
        ASSERT_EQ(response.RegisterOnlineResult->Request.size(), 1u) << c.where;
        ASSERT_NE(response.RegisterOnlineResult->Request[0], nullptr) << c.where;
        EXPECT_EQ(response.RegisterOnlineResult->Request[0]->Command, ns1__Command__GET_USCOREPROCESSES)
            << c.where;
        proxy.destroy();
    }
}

TEST_F(HostileAnswer, KeptAnyTypeElementIsWrittenBackWithItsContent)
{
    ASSERT_EQ(Receive(Answer("<Request><Command>GET_PROCESSES</Command>"
                             "<Odd id=\"a1\" xsi:type=\"xsd:anyType\">x<y>z</y></Odd></Request>")),
              SOAP_OK);
    const ns1__Request* command = response.RegisterOnlineResult->Request.at(0);
    ASSERT_NE(command, nullptr);
    ::Test::SoapContext writer;
    const std::string xml =
        writer.Write([&](struct soap* s) { return command->soap_out(s, "ns1:Request", -1, ""); });
    const size_t member = xml.find("<ns1:Command>GET_PROCESSES</ns1:Command>");
    const size_t kept = xml.find("x<y>z</y>");
    ASSERT_NE(member, std::string::npos) << xml;
    ASSERT_NE(kept, std::string::npos) << xml;
    EXPECT_LT(member, kept) << xml;
}

size_t HeapInUse()
{
    return mallinfo2().uordblks;
}

TEST_F(HostileAnswer, HeapReturnsToItsLevelAfterCleanUp)
{
    std::string deep = "<Request><Command>GET_PROCESSES</Command>";
    for (int i = 0; i < 20000; ++i)
        deep += "<a>";
    std::string many;
    for (int i = 0; i < 2000; ++i)
        many += "<Request><Command>GET_PROCESSES</Command><Arguments>argument text</Arguments></Request>";
    const std::string whole = Answer(many);
    const std::string answers[] = {
        deep,
        whole,
        whole.substr(0, whole.size() / 2),
        Answer("<Request><Command>GET_PROCESSES</Command><Odd id=\"a1\" xsi:type=\"xsd:anyType\">x</Odd>"
               "<More id=\"a2\" href=\"#a2\"/></Request>"),
        Answer("<Request id=\"r\"><Command>GET_PROCESSES</Command></Request><Request href=\"#r\"/>"
               "<Request href=\"#missing\"/>"),
        Answer("<Request><Command>WRONG</Command><Arguments>" + std::string(100000, 'x') +
               "</Arguments></Request>"),
    };
    const auto round = [&]
    {
        for (const std::string& answer : answers)
        {
            Receive(answer);
            proxy.destroy();
        }
    };
    round();
    const size_t before = HeapInUse();
    for (int i = 0; i < 20; ++i)
        round();
    const size_t after = HeapInUse();
    // Keeping what one of these answers allocated, every round, would show as
    // far more than this margin.
    EXPECT_LT(after, before + 64 * 1024) << "heap in use grew from " << before << " to " << after;
}
} // namespace

// Found by the answer fuzzer: a forward reference into the command list that is
// resolved after the list has been emptied wrote past the list's end.
TEST_F(HostileAnswer, ForwardReferenceIntoAShorterListWritesNothing)
{
    std::ifstream in(std::string(std::getenv("OVIK_SOURCE_DIR")) +
                         "/tests/fixtures/soap/hostile/forward-reference-into-list.xml",
                     std::ios::binary);
    ASSERT_TRUE(in.good());
    std::ostringstream envelope;
    envelope << in.rdbuf();
    Receive(envelope.str()); // any error code will do; it must not crash
    proxy.destroy();
    EXPECT_EQ(Receive(Answer("<Request><Command>GET_PROCESSES</Command></Request>")), SOAP_OK);
}

// Found by the answer fuzzer: a command code given by reference to an element
// whose text is no command. The runtime set aside room for the referenced
// value, the value never came, and the reference was completed from that
// room: the command code was whatever the heap held. Now the room starts as
// the type's default, so the code is always a defined one.
TEST_F(HostileAnswer, CommandByReferenceToABadValueIsNeverHeapGarbage)
{
    // Every new block filled with a known non-zero pattern, so that garbage
    // shows (under AddressSanitizer, whose malloc refuses this, its own fill does).
    mallopt(M_PERTURB, 0x5a);
    const std::string cases[] = {
        Answer("<Request><Command href=\"#a1\"/><Odd id=\"a1\">NOT_A_COMMAND</Odd></Request>"),
        Answer("<Request><Command href=\"#a1\"/></Request>", "<Odd id=\"a1\">NOT_A_COMMAND</Odd>"),
        Answer("<Request><Command href=\"#a1\"/></Request><Request><Command id=\"a1\">GARBAGE</Command>"
               "</Request>"),
        // The fuzzer's own, cut short and malformed as it was.
        "<?\?>\n<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" der>\n<soap:Body>\n"
        "  <RegisterOnlineResponse xmlns=\"" OVIK_SOAP_NAMESPACE "\"> <RegisterOnlineResult>\n"
        "  <Request t><Command href=\"#a1\"S</>< /so>w.aS</od><O id=\"a1\"  </y></o></d></>>",
    };
    for (const std::string& envelope : cases)
    {
        if (Receive(envelope) == SOAP_OK && response.RegisterOnlineResult != nullptr)
            for (const ns1__Request* request : response.RegisterOnlineResult->Request)
                if (request != nullptr)
                {
                    int code = 0;
                    std::memcpy(&code, &request->Command, sizeof code);
                    EXPECT_GE(code, 0) << envelope;
                    EXPECT_LT(code, 365) << envelope; // the codes of the command table
                }
        proxy.destroy();
    }
    mallopt(M_PERTURB, 0);
}
