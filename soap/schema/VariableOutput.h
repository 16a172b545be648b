#pragma once

#include <string>

struct soap;
class ns1__AutomationScriptVariableOutput;

namespace Soap
{
// Puts a script variable's value where the server reads it: the record's
// writer leaves out its Value member, so the value travels as the child
// "ns1:Value" (xsi:type "xsd:string") of the record's DOM part, after the last
// member. The record is bound to the sending context first, so the child and
// its texts live in that context's memory and go with its clean-up; the record
// must not be written with another context afterwards. Setting a value again
// replaces the first one. False, after a log line, when memory runs out.
bool SetVariableOutputValue(struct soap* ctx, ns1__AutomationScriptVariableOutput& output,
                            const std::string& value);
} // namespace Soap
