#pragma once

// The common steps of every server operation, shared by the files that define
// Connection's methods.

#include "common/LogManager.h"
#include "soap/client/Connection.h"

// The requests that may reach the server twice with no harm: the
// registrations (the server answers each with what is due then) and the
// reads. One of these whose kept connection ends before any byte of the
// answer goes again over a new connection; any other goes again only when
// its bytes did not all go out (the server cannot have acted on part of a
// request), since the server may have read it, acted on it and closed
// before answering (a restart, a balancer's reset): an upload, a
// notification or a status report is then the exchange's failure, and its
// owner's own retry rules decide.
template <typename Request> inline constexpr bool MayGoTwice = false;
template <> inline constexpr bool MayGoTwice<_ns1__RegisterLinuxComputer> = true;
template <> inline constexpr bool MayGoTwice<_ns1__RegisterOnline> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetServerInfoForAccount> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetAgentCommunicationData> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetCurrentNotificationsForComputer> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetGroupPolicyBytesByGroupName> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetGroupPolicyBytesByIdentifier> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetGroupPolicyProfilesAdaptedForComputer> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetServerSupportedFeatures> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetAutomationTaskData> = true;
template <> inline constexpr bool MayGoTwice<_ns1__GetAutomationAdHocScriptData> = true;
template <> inline constexpr bool MayGoTwice<_ns1__CheckForUpdate> = true;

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
    const bool written = result == SOAP_OK;
    if (result == SOAP_OK)
        result = (proxy.*recv)(&response);
    if (result != SOAP_OK && keptConnectionLost && (!written || MayGoTwice<Request>))
    {
        // A server ends an idle connection when it likes, and its close can
        // cross the request on the way: the request goes again, once, over a
        // connection of its own, where that can do no harm (MayGoTwice).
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
    else if (result != SOAP_OK && keptConnectionLost)
        OVIK_LOG(debug) << "The kept connection to " << serverForLog()
                        << " ended unanswered after the whole request went: not sent again, the server may "
                           "have acted on it";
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
