// libFuzzer target: one input is taken as the whole HTTP answer (or bare XML)
// to a registration call and to the server-info call, read by the client proxy
// exactly as a Connection reads it; what was read is walked and written back,
// so that a reader that leaves a bad pointer behind is caught too.

#include "soapTessalineSoapProxy.h"

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include OVIK_SOAP_NSMAP

namespace
{
// The client's mode, and the unexpected-element callback every connection installs.
struct Reader
{
    Reader()
    {
        proxy.fignore = [](struct soap*, const char*) { return static_cast<int>(SOAP_OK); };
    }

    // True when the answer was read; the response's contents live in the proxy.
    template <class Response, class Receive>
    bool Read(const std::string& answer, Response& response, Receive receive)
    {
        std::istringstream in(answer);
        proxy.is = &in;
        const int rc = (proxy.*receive)(&response);
        proxy.is = nullptr;
        return rc == SOAP_OK;
    }

    TessalineSoapProxy proxy{SOAP_C_UTFSTRING};
};

// Writes the object with a context of its own into memory.
template <class T> size_t WriteBack(const T* object, const char* tag)
{
    if (object == nullptr)
        return 0;
    struct soap* ctx = soap_new1(SOAP_C_UTFSTRING);
    soap_set_namespaces(ctx, namespaces);
    std::ostringstream out;
    ctx->os = &out;
    // An answer can make an element its own child (id and href), and the
    // writer follows such a cycle down: its depth bound ends it, as the
    // reader's does for nesting.
    ctx->maxlevel = 100;
    if (soap_begin_send(ctx) == SOAP_OK && object->soap_out(ctx, tag, -1, "") == SOAP_OK)
        soap_end_send(ctx);
    ctx->os = nullptr;
    soap_destroy(ctx);
    soap_end(ctx);
    soap_free(ctx);
    return out.str().size();
}

size_t Walk(const ns1__ArrayOfRequest* commands)
{
    size_t sum = 0;
    if (commands == nullptr)
        return sum;
    for (const ns1__Request* command : commands->Request)
    {
        if (command == nullptr)
            continue;
        sum += static_cast<size_t>(command->Command);
        for (const std::string* text :
             {command->ComputerIdentifier, command->MobileDeviceIdentifier, command->Arguments})
            sum += text != nullptr ? text->size() : 0;
    }
    return sum + WriteBack(commands, "ns1:ArrayOfRequest");
}

size_t Walk(const ns1__ServerInfo* info)
{
    if (info == nullptr)
        return 0;
    size_t sum = static_cast<size_t>(info->BuildNumber + info->MinRefreshInterval + info->MaxRefreshInterval);
    for (const std::string* text : {info->Title, info->WebSite, info->SupportEmail, info->Features})
        sum += text != nullptr ? text->size() : 0;
    return sum + WriteBack(info, "ns1:ServerInfo");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    volatile size_t sink = 0;
    {
        Reader reader;
        _ns1__RegisterOnlineResponse response;
        if (reader.Read(answer, response, &TessalineSoapProxy::recv_RegisterOnline))
            sink = sink + Walk(response.RegisterOnlineResult);
    }
    {
        Reader reader;
        _ns1__RegisterLinuxComputerResponse response;
        if (reader.Read(answer, response, &TessalineSoapProxy::recv_RegisterLinuxComputer))
            sink = sink + Walk(response.RegisterLinuxComputerResult);
    }
    {
        Reader reader;
        _ns1__GetServerInfoForAccountResponse response;
        if (reader.Read(answer, response, &TessalineSoapProxy::recv_GetServerInfoForAccount))
            sink = sink + Walk(response.GetServerInfoForAccountResult);
    }
    return 0;
}
