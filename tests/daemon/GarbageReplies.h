#pragma once

// Answers of a broken management server, shared by the bad-server end-to-end
// tests and the demo server's --garbage mode: each kind is something a proxy,
// a crashed web server or a half-dead link really sends. Every text kind
// carries GarbageMarker (the fault text only past its first 2 KiB), so a test can tell whether any of it
// reached the log.

#include "tests/server/LoopbackServer.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

namespace Test
{
inline const std::string GarbageMarker = "qx7-junk-marker";

struct GarbageKind
{
    const char* name;
    Reply reply;
};

inline std::string GarbageHttp(int status, const std::string& reason, const std::string& contentType,
                               const std::string& body)
{
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Control bytes, high bytes, an unbalanced tag and the marker, repeated.
inline std::string GarbageBytes(std::size_t size)
{
    static const std::string pattern = std::string("\x01\x02\xff\xfe<<not xml ", 14) + GarbageMarker +
                                       std::string("\x00\x1b[31m\r\n%s%n&#0;", 16);
    std::string bytes;
    bytes.reserve(size);
    while (bytes.size() < size)
        bytes.append(pattern, 0, std::min(pattern.size(), size - bytes.size()));
    return bytes;
}

// A stack dump as a fault text: a first line that says what failed, then
// frames, and the marker only after the first 2 KiB, where a log that keeps
// the start of a server's text has long stopped.
inline std::string HugeFaultText(std::size_t size)
{
    std::string text = "Internal error in the registration service.";
    while (text.size() < 2048)
        text += " at Service.Registration.Handler.Invoke(Request request)";
    const std::string frame = "\n at Service.Handler.Invoke() " + GarbageMarker;
    while (text.size() < size)
        text.append(frame, 0, std::min(frame.size(), size - text.size()));
    return text;
}

// The operation's proper answer cut short in the middle of its body.
inline Reply TruncatedEnvelope(const std::string& operation)
{
    Reply reply = Reply::Soap(
        Reply::Element(operation, "<ns1:" + operation + "Result><ns1:Request><ns1:Command>" + GarbageMarker +
                                      "</ns1:Command></ns1:Request></ns1:" + operation + "Result>"));
    return reply.CutAfter(reply.bytes.size() - 60);
}

inline std::vector<GarbageKind> GarbageKinds(const std::string& operation)
{
    return {
        {"non-XML with 200",
         Reply::Raw(GarbageHttp(200, "OK", "text/xml; charset=utf-8", GarbageBytes(300)))},
        {"truncated envelope", TruncatedEnvelope(operation)},
        {"500 with HTML",
         Reply::Raw(GarbageHttp(500, "Internal Server Error", "text/html",
                                "<html><head><title>500</title></head><body><h1>Internal error</h1><pre>" +
                                    GarbageMarker + "\nat Handler.Invoke()\n</pre></body></html>"))},
        {"closed without answer", Reply::Close()},
        {"2 MB of junk", Reply::Raw(GarbageHttp(200, "OK", "text/xml", GarbageBytes(2 * 1024 * 1024)))},
        // Well-formed, but its text is a dump: a stack trace, a whole page.
        {"fault with a 1 MB text", Reply::Fault("soap:Server", HugeFaultText(1024 * 1024))},
    };
}
} // namespace Test
