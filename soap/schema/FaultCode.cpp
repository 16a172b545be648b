#include "soap/schema/FaultCode.h"

#include "soapH.h"

#include <cstring>

namespace Soap
{
int FaultCodeResult(const char* faultcode)
{
    if (faultcode == nullptr)
        return SOAP_SVR_FAULT;
    // The QName reader rewrites the answer's prefix into the one of our
    // namespace table, so a code in the SOAP 1.1 or 1.2 envelope namespace
    // reads "SOAP-ENV:..." whatever the server wrote.
    static const char kEnvelope[] = "SOAP-ENV:";
    if (std::strncmp(faultcode, kEnvelope, sizeof kEnvelope - 1) != 0)
        return SOAP_FAULT;
    const char* local = faultcode + sizeof kEnvelope - 1;
    static const struct
    {
        const char* name;
        int code;
    } kCodes[] = {
        {"Client", SOAP_CLI_FAULT},
        {"Sender", SOAP_CLI_FAULT},
        {"Server", SOAP_SVR_FAULT},
        {"Receiver", SOAP_SVR_FAULT},
        {"MustUnderstand", SOAP_MUSTUNDERSTAND},
        {"VersionMismatch", SOAP_VERSIONMISMATCH},
    };
    for (const auto& entry : kCodes)
        if (std::strcmp(local, entry.name) == 0)
            return entry.code;
    return SOAP_FAULT;
}

int ReceiveFault(struct soap* ctx, int check)
{
    const int result = ::soap_recv_fault(ctx, check);
    // Only a fault that was read can be misclassified; transport and HTTP
    // codes, and an empty Body, pass through unchanged.
    if (result != SOAP_FAULT || ctx->fault == nullptr)
        return result;
    const char** code = ::soap_faultcode(ctx);
    ctx->error = FaultCodeResult(code != nullptr ? *code : nullptr);
    return ctx->error;
}
} // namespace Soap
