#pragma once

// The common steps of every server operation, shared by the files that define
// Connection's methods.

#include "soap/client/Connection.h"

template <typename Request> void Connection::credentials(Request& request)
{
    request.username = &username;
    request.password = &password;
}

template <typename Request, typename Response>
int Connection::exchange(int (TessalineSoapProxy::*send)(const char*, const char*, Request*),
                         int (TessalineSoapProxy::*recv)(Response*), Request& request, Response& response)
{
    // Never fall back to the generated client's compiled-in address.
    if (endpoint.empty() || tlsHost.empty())
        return soap_set_sender_error(&proxy, "No server address",
                                     endpoint.empty() ? "The connection has no server address"
                                                      : "The server address names no host",
                                     SOAP_TCP_ERROR);
    if (!beginExchange())
        return proxy.error;
    int result = (proxy.*send)(nullptr, nullptr, &request);
    if (result == SOAP_OK)
        result = (proxy.*recv)(&response);
    if (result != SOAP_OK && keptConnectionLost)
    {
        // A server ends an idle connection when it likes, and its close can
        // cross the request on the way: it never read the request, so the
        // request goes again, once, over a connection of its own.
        releaseConnection(false);
        keptConnectionLost = false;
        newConnectionOnly = true;
        answerBytes = 0;
        proxy.error = SOAP_OK;
        result = (proxy.*send)(nullptr, nullptr, &request);
        if (result == SOAP_OK)
            result = (proxy.*recv)(&response);
        newConnectionOnly = false;
    }
    if (result != SOAP_OK && proxy.error != SOAP_OK)
        result = proxy.error;
    else
        result = SOAP_OK;
    return endExchange(result);
}

template <typename Request, typename Response>
bool Connection::call(int (TessalineSoapProxy::*send)(const char*, const char*, Request*),
                      int (TessalineSoapProxy::*recv)(Response*), Request& request, Response& response)
{
    const int code = exchange(send, recv, request, response);
    if (code == SOAP_OK)
        return true;
    setError(code);
    return false;
}

inline bool Connection::endOperation(bool succeeded)
{
    if (!answersHandedOut)
    {
        soap_destroy(&proxy);
        soap_end(&proxy);
    }
    return succeeded;
}
