#pragma once

#include <algorithm>
#include <cstring>
#include <stdsoap2.h>
#include <string>

namespace Test
{
// Stands in for the network under one gSOAP context through its transport
// callbacks: what the context sends is kept, what it reads comes from a canned
// answer. No socket is ever opened. The context's `user` pointer is taken.
class FakeTransport
{
  public:
    explicit FakeTransport(struct soap* ctx) : m_ctx(ctx)
    {
        ctx->user = this;
        ctx->fopen = &Open;
        ctx->fclose = &Close;
        ctx->fsend = &Send;
        ctx->frecv = &Recv;
        ctx->fclosesocket = &CloseSocket;
        ctx->fshutdownsocket = &ShutdownSocket;
    }

    // The next reads return this HTTP answer, then end of stream.
    void SetAnswer(std::string answer)
    {
        m_answer = std::move(answer);
        m_readPos = 0;
    }

    // A 200 answer with a SOAP 1.1 envelope around the given body content.
    static std::string Http200(const std::string& bodyContent)
    {
        const std::string envelope = "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                                     "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
                                     " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                                     " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><soap:Body>" +
                                     bodyContent + "</soap:Body></soap:Envelope>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
               std::to_string(envelope.size()) + "\r\n\r\n" + envelope;
    }

    const std::string& Sent() const { return m_sent; }
    void ClearSent() { m_sent.clear(); }
    int Connects() const { return m_connects; }
    const std::string& LastEndpoint() const { return m_endpoint; }

  private:
    // Never a real descriptor, so that a stray system call fails with EBADF.
    static constexpr SOAP_SOCKET kFakeSocket = 1 << 24;

    static FakeTransport& Self(struct soap* ctx) { return *static_cast<FakeTransport*>(ctx->user); }

    static SOAP_SOCKET Open(struct soap* ctx, const char* endpoint, const char*, int)
    {
        Self(ctx).m_connects++;
        Self(ctx).m_endpoint = endpoint ? endpoint : "";
        return kFakeSocket;
    }
    static int Close(struct soap* ctx)
    {
        ctx->socket = SOAP_INVALID_SOCKET;
        return SOAP_OK;
    }
    static int CloseSocket(struct soap*, SOAP_SOCKET) { return SOAP_OK; }
    static int ShutdownSocket(struct soap*, SOAP_SOCKET, int) { return SOAP_OK; }
    static int Send(struct soap* ctx, const char* data, size_t n)
    {
        Self(ctx).m_sent.append(data, n);
        return SOAP_OK;
    }
    static size_t Recv(struct soap* ctx, char* buf, size_t n)
    {
        FakeTransport& self = Self(ctx);
        const size_t count = std::min(n, self.m_answer.size() - self.m_readPos);
        std::memcpy(buf, self.m_answer.data() + self.m_readPos, count);
        self.m_readPos += count;
        return count;
    }

    struct soap* m_ctx;
    std::string m_sent;
    std::string m_answer;
    size_t m_readPos = 0;
    int m_connects = 0;
    std::string m_endpoint;
};
} // namespace Test
