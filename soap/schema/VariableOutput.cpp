#include "soap/schema/VariableOutput.h"

#include "common/LogManager.h"
#include "soapH.h"

namespace Soap
{
bool SetVariableOutputValue(struct soap* ctx, ns1__AutomationScriptVariableOutput& output,
                            const std::string& value)
{
    // DOM nodes come from the context of the node they are added to; a node
    // bound to no context would take them from the heap, and nothing frees them.
    soap_dom_element& dom = output;
    if (dom.soap != ctx)
    {
        if (dom.soap != nullptr && (dom.elts != nullptr || dom.atts != nullptr))
        {
            OVIK_LOG(error) << "Variable output already holds content of another SOAP context";
            return false;
        }
        dom.soap = ctx;
    }
    soap_dom_element* child = soap_elt(&dom, nullptr, "ns1:Value");
    soap_dom_attribute* type = child != nullptr ? soap_att(child, nullptr, "xsi:type") : nullptr;
    if (type == nullptr || soap_att_text(type, "xsd:string") == nullptr ||
        soap_elt_text(child, value.c_str()) == nullptr)
    {
        OVIK_LOG(error) << "Failed to add the value of script variable output: out of memory";
        return false;
    }
    return true;
}
} // namespace Soap
