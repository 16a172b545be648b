// The namespace table that the SOAP runtime library looks up by name. It lives
// alone in this file so that a program which defines its own table (the SOAP
// schema tests) keeps it, and every other program gets this one: the link
// option of ovik_soapclient asks for the symbol, and an archive member is only
// taken when nothing before it defined the symbol. So it is kept out of the
// library's batched (unity) compilation.
#include "soapH.h"

#include OVIK_SOAP_NSMAP
