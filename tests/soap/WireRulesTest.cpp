// The value forms on the wire (absent, empty, lists, dates, decimals, base64,
// booleans, UTF-8 text, GUIDs) in both directions, and how a script variable's
// value travels: in the record's DOM part, never through its Value member.

#include "FakeTransport.h"
#include "SoapIo.h"
#include "soap/schema/VariableOutput.h"
#include "soapTessalineSoapProxy.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <malloc.h>
#include <string>

namespace
{
using ::Test::Normalised;
using ::Test::SoapContext;

std::string Write(const std::function<int(struct soap*)>& writer)
{
    SoapContext ctx;
    return Normalised(ctx.Write(writer));
}

template <class T> std::function<int(struct soap*)> Out(const T& object, const char* tag)
{
    return [&object, tag](struct soap* s) { return object.soap_out(s, tag, -1, ""); };
}

TEST(WireRules, WrittenForms)
{
    static std::string empty, text = "t", a = "a", b = "b";
    ns1__Request bare;
    ns1__Request emptyArgument;
    emptyArgument.Arguments = &empty;
    emptyArgument.Command = ns1__Command__GET_USCOREPROCESSES;
    ns1__ArrayOfRequest noItems;
    ns1__ArrayOfRequest holes;
    holes.Request = {&bare, nullptr, &emptyArgument};
    ns1__ArrayOfString strings;
    strings.string = {"a", "", "b"};
    xsd__dateTime epoch, later;
    epoch.__item = 0;
    later.__item = 1700000000;
    xsd__decimal_ tenth, half, huge, infinite, negativeInfinite, notANumber;
    tenth.__item = 0.1;
    half.__item = 12.5;
    huge.__item = 1e20;
    infinite.__item = std::numeric_limits<double>::infinity();
    negativeInfinite.__item = -std::numeric_limits<double>::infinity();
    notANumber.__item = std::nan("");
    xsd__boolean no, yes;
    no.__item = false;
    yes.__item = true;
    xsd__long smallest;
    smallest.__item = std::numeric_limits<LONG64>::min();
    xsd__unsignedLong largest;
    largest.__item = std::numeric_limits<ULONG64>::max();
    unsigned char bytes[] = {0x00, 0x01, 0x02, 0xff};
    xsd__base64Binary_ b0, b1, b2, b3, b4;
    b1.__item.__ptr = b2.__item.__ptr = b3.__item.__ptr = b4.__item.__ptr = bytes;
    b1.__item.__size = 1;
    b2.__item.__size = 2;
    b3.__item.__size = 3;
    b4.__item.__size = 4;
    xsd__string escaped, control;
    escaped.__item = "a<b&c>\"d'";
    control.__item = std::string("x\x01y\x7fz\tw\n", 9);

    const struct
    {
        const char* what;
        std::function<int(struct soap*)> write;
        std::string expected;
    } cases[] = {
        {"absent optional members are left out; a value member is always written", Out(bare, "ns1:Request"),
         "<ns1:Request><ns1:Command>UNKNOWN</ns1:Command></ns1:Request>"},
        {"an empty string is an empty element", Out(emptyArgument, "ns1:Request"),
         "<ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command><ns1:Arguments/></ns1:Request>"},
        {"an empty list is an empty element", Out(noItems, "ns1:ArrayOfRequest"), "<ns1:ArrayOfRequest/>"},
        {"a null item is skipped", Out(holes, "ns1:ArrayOfRequest"),
         "<ns1:ArrayOfRequest><ns1:Request><ns1:Command>UNKNOWN</ns1:Command></ns1:Request>"
         "<ns1:Request><ns1:Command>GET_PROCESSES</ns1:Command><ns1:Arguments/></ns1:Request>"
         "</ns1:ArrayOfRequest>"},
        {"every string of a list, the empty one too", Out(strings, "ns1:ArrayOfString"),
         "<ns1:ArrayOfString><ns1:string>a</ns1:string><ns1:string/><ns1:string>b</ns1:string>"
         "</ns1:ArrayOfString>"},
        {"dateTime at the epoch", Out(epoch, "t"), "<t>1970-01-01T00:00:00Z</t>"},
        {"dateTime in UTC", Out(later, "t"), "<t>2023-11-14T22:13:20Z</t>"},
        {"decimal with 17 digits", Out(tenth, "d"), "<d>0.10000000000000001</d>"},
        {"decimal exact", Out(half, "d"), "<d>12.5</d>"},
        {"decimal with exponent", Out(huge, "d"), "<d>1E+20</d>"},
        {"decimal infinity", Out(infinite, "d"), "<d>INF</d>"},
        {"decimal negative infinity", Out(negativeInfinite, "d"), "<d>-INF</d>"},
        {"decimal not a number", Out(notANumber, "d"), "<d>NaN</d>"},
        {"boolean false", Out(no, "b"), "<b>false</b>"},
        {"boolean true", Out(yes, "b"), "<b>true</b>"},
        {"long minimum", Out(smallest, "l"), "<l>-9223372036854775808</l>"},
        {"unsigned long maximum", Out(largest, "l"), "<l>18446744073709551615</l>"},
        {"base64 of nothing", Out(b0, "b"), "<b/>"},
        {"base64 of one byte", Out(b1, "b"), "<b>AA==</b>"},
        {"base64 of two bytes", Out(b2, "b"), "<b>AAE=</b>"},
        {"base64 of three bytes", Out(b3, "b"), "<b>AAEC</b>"},
        {"base64 of four bytes", Out(b4, "b"), "<b>AAEC/w==</b>"},
        {"markup characters escaped", Out(escaped, "s"), "<s>a&lt;b&amp;c&gt;\"d'</s>"},
        {"control characters as references, tab and line feed kept", Out(control, "s"),
         "<s>x&#x1;y&#x7F;z\tw\n</s>"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Write(c.write), c.expected) << c.what;
}

// Reads one wrapper element of the given text; the error code, 0 on success.
template <class T> int ReadWrapper(SoapContext& ctx, const std::string& xml, T& into)
{
    int error = SOAP_OK;
    ctx.Read(xml,
             [&](struct soap* s)
             {
                 const bool ok = into.soap_in(s, nullptr, nullptr) != nullptr;
                 error = ok ? SOAP_OK : s->error;
                 return ok;
             });
    return error;
}

TEST(WireRules, ReadForms)
{
    const std::string ns = ::Test::SchemaNamespaces();
    const auto el = [&](const std::string& name, const std::string& text, const std::string& attrs = "")
    { return "<" + name + ns + attrs + ">" + text + "</" + name + ">"; };

    struct Case
    {
        const char* what;
        std::string xml;
        int error;
        std::function<void(const void*)> check;
    };
    const auto time = [](time_t expected) {
        return [expected](const void* o)
        { EXPECT_EQ(static_cast<const xsd__dateTime*>(o)->__item, expected); };
    };
    const auto decimal = [](double expected)
    {
        return [expected](const void* o)
        {
            const double got = static_cast<const xsd__decimal_*>(o)->__item;
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(got));
            else
                EXPECT_EQ(got, expected);
        };
    };
    const auto boolean = [](bool expected) {
        return [expected](const void* o)
        { EXPECT_EQ(static_cast<const xsd__boolean*>(o)->__item, expected); };
    };

    const Case dates[] = {
        {"UTC", el("xsd:dateTime", "2023-11-14T22:13:20Z"), SOAP_OK, time(1700000000)},
        {"offset", el("xsd:dateTime", "2023-11-14T23:13:20+01:00"), SOAP_OK, time(1700000000)},
        {"fraction dropped", el("xsd:dateTime", "2023-11-14T22:13:20.987Z"), SOAP_OK, time(1700000000)},
        {"not a date", el("xsd:dateTime", "yesterday"), SOAP_TYPE, nullptr},
        {"empty", el("xsd:dateTime", ""), SOAP_EMPTY, nullptr},
    };
    for (const Case& c : dates)
    {
        SoapContext ctx;
        xsd__dateTime value;
        EXPECT_EQ(ReadWrapper(ctx, c.xml, value), c.error) << c.what;
        if (c.check && c.error == SOAP_OK)
            c.check(&value);
    }

    const Case decimals[] = {
        {"plain", el("xsd:decimal", "12.5"), SOAP_OK, decimal(12.5)},
        {"exponent", el("xsd:decimal", "1E+20"), SOAP_OK, decimal(1e20)},
        {"infinity", el("xsd:decimal", "INF"), SOAP_OK, decimal(std::numeric_limits<double>::infinity())},
        {"signed infinity", el("xsd:decimal", "-INF"), SOAP_OK,
         decimal(-std::numeric_limits<double>::infinity())},
        {"not a number", el("xsd:decimal", "NaN"), SOAP_OK, decimal(std::nan(""))},
        {"decimal comma", el("xsd:decimal", "12,5"), SOAP_TYPE, nullptr},
        {"trailing letters", el("xsd:decimal", "12.5kg"), SOAP_TYPE, nullptr},
    };
    for (const Case& c : decimals)
    {
        SoapContext ctx;
        xsd__decimal_ value;
        EXPECT_EQ(ReadWrapper(ctx, c.xml, value), c.error) << c.what;
        if (c.check && c.error == SOAP_OK)
            c.check(&value);
    }

    const Case booleans[] = {
        {"true", el("xsd:boolean", "true"), SOAP_OK, boolean(true)},
        {"one", el("xsd:boolean", "1"), SOAP_OK, boolean(true)},
        {"zero", el("xsd:boolean", " 0 "), SOAP_OK, boolean(false)},
        {"capitals", el("xsd:boolean", "TRUE"), SOAP_TYPE, nullptr},
        {"empty", el("xsd:boolean", ""), SOAP_EMPTY, nullptr},
        {"foreign type", el("xsd:boolean", "true", " xsi:type=\"xsd:string\""), SOAP_TYPE, nullptr},
    };
    for (const Case& c : booleans)
    {
        SoapContext ctx;
        xsd__boolean value;
        EXPECT_EQ(ReadWrapper(ctx, c.xml, value), c.error) << c.what;
        if (c.check && c.error == SOAP_OK)
            c.check(&value);
    }
}

TEST(WireRules, Base64ReadsAcrossLineBreaks)
{
    SoapContext ctx;
    xsd__base64Binary_ value;
    ASSERT_EQ(ReadWrapper(ctx, "<b" + ::Test::SchemaNamespaces() + ">AAEC\n/w==</b>", value), SOAP_OK);
    ASSERT_EQ(value.__item.__size, 4);
    EXPECT_EQ(value.__item.__ptr[3], 0xff);
}

TEST(WireRules, Utf8TextSurvivesTheRoundTrip)
{
    const std::string text = "Grüße, Ωμέγα, 日本語, 🙂 & <tag>";
    static std::string argument;
    argument = text;
    ns1__Request request;
    request.Arguments = &argument;

    SoapContext writer;
    const std::string xml = writer.Write(Out(request, "ns1:Request"));
    // UTF-8 goes out as it is, not as character references.
    EXPECT_NE(xml.find("Grüße, Ωμέγα, 日本語, 🙂 &amp; &lt;tag&gt;"), std::string::npos) << xml;

    SoapContext reader;
    ns1__Request back;
    ASSERT_TRUE(
        reader.Read(xml, [&](struct soap* s) { return back.soap_in(s, "ns1:Request", nullptr) != nullptr; }));
    ASSERT_NE(back.Arguments, nullptr);
    EXPECT_EQ(*back.Arguments, text);
}

TEST(WireRules, GuidTextIsTakenAsItStands)
{
    for (const char* guid : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                             "{0f8fad5b-d9cb-469f-a165-70867728950e}", "not a guid", ""})
    {
        SoapContext ctx;
        ns2__guid__ value;
        EXPECT_EQ(ReadWrapper(
                      ctx, std::string("<ns2:guid") + ::Test::SchemaNamespaces() + ">" + guid + "</ns2:guid>",
                      value),
                  SOAP_OK)
            << guid;
        EXPECT_EQ(value.__item, guid);
    }
}

TEST(VariableOutput, ValueMemberIsReadButNotWritten)
{
    SoapContext reader;
    ns1__AutomationScriptVariableOutput output;
    ASSERT_TRUE(
        reader.Read("<ns1:AutomationScriptVariableOutput" + ::Test::SchemaNamespaces() +
                        "><ns1:Id>4</ns1:Id><ns1:Value>inner <b>x</b></ns1:Value>"
                        "<ns1:DataType>Number</ns1:DataType></ns1:AutomationScriptVariableOutput>",
                    [&](struct soap* s)
                    { return output.soap_in(s, "ns1:AutomationScriptVariableOutput", nullptr) != nullptr; }));
    ASSERT_NE(output.Value, nullptr);
    EXPECT_STREQ(output.Value, "inner <b>x</b>");
    EXPECT_EQ(output.DataType, ns1__ScriptVariableDataType__Number);

    EXPECT_EQ(Write(Out(output, "ns1:AutomationScriptVariableOutput")),
              "<ns1:AutomationScriptVariableOutput><ns1:Id>4</ns1:Id><ns1:DataType>Number</ns1:DataType>"
              "</ns1:AutomationScriptVariableOutput>");
}

TEST(VariableOutput, ValueTravelsInTheDomPartAfterTheMembers)
{
    static std::string name = "result";
    SoapContext ctx;
    ns1__AutomationScriptVariableOutput output;
    output.Id = 7;
    output.Name = &name;
    ASSERT_TRUE(Soap::SetVariableOutputValue(ctx, output, "first"));
    ASSERT_TRUE(Soap::SetVariableOutputValue(ctx, output, "a < b & ü"))
        << "a second value replaces the first";
    EXPECT_EQ(
        Normalised(ctx.Write(Out(output, "ns1:AutomationScriptVariableOutput"))),
        "<ns1:AutomationScriptVariableOutput><ns1:Id>7</ns1:Id><ns1:Name>result</ns1:Name>"
        "<ns1:DataType>Text</ns1:DataType><ns1:Value xsi:type=\"xsd:string\">a &lt; b &amp; ü</ns1:Value>"
        "</ns1:AutomationScriptVariableOutput>");
}

TEST(VariableOutput, RecordBoundToAnotherContextIsRefused)
{
    SoapContext first, second;
    ns1__AutomationScriptVariableOutput output;
    ASSERT_TRUE(Soap::SetVariableOutputValue(first, output, "v"));
    EXPECT_FALSE(Soap::SetVariableOutputValue(second, output, "w"));
}

TEST(VariableOutput, SentThroughTheProxyWithTheValue)
{
    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
    ::Test::FakeTransport transport{&proxy};
    ns1__AutomationScriptVariableOutput output;
    output.DataType = ns1__ScriptVariableDataType__Boolean;
    ASSERT_TRUE(Soap::SetVariableOutputValue(&proxy, output, "true"));
    ns1__ArrayOfAutomationScriptVariableOutput outputs;
    outputs.AutomationScriptVariableOutput.push_back(&output);
    ns1__AutomationAdHocExecutionResult result;
    result.VariableOutputs = &outputs;
    _ns1__SetAutomationAdHocExecutionResult request;
    request.value = &result;

    ASSERT_EQ(
        proxy.send_SetAutomationAdHocExecutionResult("http://server.test/Tessaline.asmx", nullptr, &request),
        SOAP_OK);
    // The DOM writer declares the prefixes it uses again on the element.
    const std::string body = Normalised(transport.Sent().substr(transport.Sent().find("\r\n\r\n") + 4));
    EXPECT_NE(
        body.find("<ns1:DataType>Boolean</ns1:DataType><ns1:Value xsi:type=\"xsd:string\">true</ns1:Value>"
                  "</ns1:AutomationScriptVariableOutput>"),
        std::string::npos)
        << body;
    proxy.destroy();
}

TEST(VariableOutput, ValuesGoWithTheContextsCleanUp)
{
    const std::string value(4096, 'v');
    SoapContext ctx;
    const auto once = [&]
    {
        ns1__AutomationScriptVariableOutput output;
        ASSERT_TRUE(Soap::SetVariableOutputValue(ctx, output, value));
        ASSERT_FALSE(ctx.Write(Out(output, "ns1:AutomationScriptVariableOutput")).empty());
        soap_destroy(ctx.get());
        soap_end(ctx.get());
    };
    once();
    const size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 500; ++i)
        once();
    // Heap-allocated nodes would keep 500 times the value's 4 KiB.
    EXPECT_LT(mallinfo2().uordblks, before + 64 * 1024);
}
} // namespace
