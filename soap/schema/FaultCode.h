#pragma once

struct soap;

namespace Soap
{
// Reads what stands in the answer's Body in place of the expected element, as
// the runtime's soap_recv_fault does, but classifies a fault by the namespace
// of its code rather than by the prefix that the answer happened to bind:
// Client or Sender 1, Server or Receiver 2, MustUnderstand 8,
// VersionMismatch 39, any other code 12. Returns the result code, which also
// stays in the context.
int ReceiveFault(struct soap* ctx, int check);

// The result code of a fault code text as the QName reader leaves it (the
// envelope namespace under the prefix "SOAP-ENV"); null counts as Server.
int FaultCodeResult(const char* faultcode);
} // namespace Soap
