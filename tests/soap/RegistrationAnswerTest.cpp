// A registration answer as a server sends it, read through the proxy: commands
// by name and number, children in any order, an unknown child kept and written
// back, a nil item.

#include "FakeTransport.h"
#include "SoapIo.h"
#include "soapTessalineSoapProxy.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace
{
std::string Fixture(const std::string& name)
{
    std::ifstream in(std::string(OVIK_SOAP_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const std::string marker = "@NAMESPACE@";
    for (size_t at; (at = xml.find(marker)) != std::string::npos;)
        xml.replace(at, marker.size(), OVIK_SOAP_NAMESPACE);
    return xml;
}

std::string HttpAnswer(const std::string& envelope)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
           std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
}

class RegistrationAnswer : public ::testing::Test
{
  protected:
    void Receive(const std::string& envelope)
    {
        _ns1__RegisterOnline request;
        ASSERT_EQ(proxy.send_RegisterOnline("http://server.test/Tessaline.asmx", nullptr, &request), SOAP_OK);
        transport.SetAnswer(HttpAnswer(envelope));
        ASSERT_EQ(proxy.recv_RegisterOnline(&response), SOAP_OK) << proxy.error;
    }

    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    _ns1__RegisterOnlineResponse response;
};

TEST_F(RegistrationAnswer, ReadsAsTheServerMeansIt)
{
    Receive(Fixture("register-online-answer.xml"));
    ASSERT_NE(response.RegisterOnlineResult, nullptr);
    const std::vector<ns1__Request*>& commands = response.RegisterOnlineResult->Request;
    ASSERT_EQ(commands.size(), 4u);

    ASSERT_NE(commands[0], nullptr);
    EXPECT_EQ(commands[0]->Command, ns1__Command__GET_USCOREPROCESSES);
    ASSERT_NE(commands[0]->ComputerIdentifier, nullptr);
    EXPECT_EQ(*commands[0]->ComputerIdentifier, "c-1");
    ASSERT_NE(commands[0]->Arguments, nullptr);
    EXPECT_EQ(*commands[0]->Arguments, "");
    EXPECT_EQ(commands[0]->MobileDeviceIdentifier, nullptr);

    // Children out of schema order still land in their members.
    ASSERT_NE(commands[1], nullptr);
    EXPECT_EQ(commands[1]->Command, ns1__Command__RESTART_USCORESERVICE);
    ASSERT_NE(commands[1]->Arguments, nullptr);
    EXPECT_EQ(*commands[1]->Arguments, "ssh.service");
    ASSERT_NE(commands[1]->MobileDeviceIdentifier, nullptr);
    EXPECT_EQ(*commands[1]->MobileDeviceIdentifier, "m-7");
    ASSERT_NE(commands[1]->ComputerIdentifier, nullptr);

    // A nil item is a null pointer in the list, not a default record.
    EXPECT_EQ(commands[2], nullptr);

    ASSERT_NE(commands[3], nullptr);
    EXPECT_EQ(static_cast<int>(commands[3]->Command), 364);
    EXPECT_EQ(commands[3]->ComputerIdentifier, nullptr);
}

TEST_F(RegistrationAnswer, FirstUnknownChildIsKeptAndWrittenBackAfterTheMembers)
{
    Receive(Fixture("register-online-answer.xml"));
    ns1__Request* command = response.RegisterOnlineResult->Request.at(1);
    ASSERT_NE(command, nullptr);

    ::Test::SoapContext writer;
    const std::string xml = ::Test::Normalised(
        writer.Write([&](struct soap* s) { return command->soap_out(s, "ns1:Request", -1, ""); }));
    const size_t arguments = xml.find("<ns1:Arguments>ssh.service</ns1:Arguments>");
    const size_t kept = xml.find("Priority");
    ASSERT_NE(arguments, std::string::npos) << xml;
    ASSERT_NE(kept, std::string::npos) << xml;
    EXPECT_LT(arguments, kept) << "the kept child follows the last member: " << xml;
    EXPECT_NE(xml.find("level=\"high\""), std::string::npos) << xml;
    EXPECT_EQ(xml.find("Unasked"), std::string::npos) << "only the first unknown child is kept: " << xml;
    // Members in schema order.
    EXPECT_LT(xml.find("<ns1:ComputerIdentifier>"), xml.find("<ns1:MobileDeviceIdentifier>"));
    EXPECT_LT(xml.find("<ns1:MobileDeviceIdentifier>"), xml.find("<ns1:Command>"));
    EXPECT_LT(xml.find("<ns1:Command>"), arguments);
}

TEST_F(RegistrationAnswer, UnknownCommandNameFailsTheAnswer)
{
    std::string envelope = Fixture("register-online-answer.xml");
    envelope.replace(envelope.find("GET_PROCESSES"), 13, "GET_PROCESSEZ");
    _ns1__RegisterOnline request;
    ASSERT_EQ(proxy.send_RegisterOnline("http://server.test/Tessaline.asmx", nullptr, &request), SOAP_OK);
    transport.SetAnswer(HttpAnswer(envelope));
    EXPECT_NE(proxy.recv_RegisterOnline(&response), SOAP_OK);
}

TEST_F(RegistrationAnswer, EmptyListAndMissingResult)
{
    Receive(Fixture("register-online-answer.xml").substr(0, 0) +
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
            "<RegisterOnlineResponse xmlns=\"" +
            OVIK_SOAP_NAMESPACE +
            "\"><RegisterOnlineResult/></RegisterOnlineResponse></soap:Body></soap:Envelope>");
    ASSERT_NE(response.RegisterOnlineResult, nullptr);
    EXPECT_TRUE(response.RegisterOnlineResult->Request.empty());

    Receive(std::string("<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
                        "<RegisterOnlineResponse xmlns=\"") +
            OVIK_SOAP_NAMESPACE + "\"/></soap:Body></soap:Envelope>");
    EXPECT_EQ(response.RegisterOnlineResult, nullptr) << "a new receive resets the response";
}
} // namespace
