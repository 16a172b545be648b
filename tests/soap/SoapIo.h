#pragma once

// Writing and reading single schema elements on a gSOAP context backed by
// strings, for tests of the generated layer without the proxy. Include once per
// test executable: it also compiles in the namespace table.

#include "soapH.h"

#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include OVIK_SOAP_NSMAP

namespace Test
{
// Declarations of every prefix the schema uses, for hand-written documents.
inline std::string SchemaNamespaces()
{
    return std::string(" xmlns:ns1=\"") + OVIK_SOAP_NAMESPACE +
           "\" xmlns:ns2=\"http://microsoft.com/wsdl/types/\""
           " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
           " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"";
}

// A context in the client's mode (UTF-8 strings, literal style) that owns what
// it reads until it dies.
class SoapContext
{
  public:
    SoapContext() : m_soap(soap_new1(SOAP_C_UTFSTRING)) { soap_set_namespaces(m_soap, namespaces); }
    ~SoapContext()
    {
        soap_destroy(m_soap);
        soap_end(m_soap);
        soap_free(m_soap);
    }
    SoapContext(const SoapContext&) = delete;
    SoapContext& operator=(const SoapContext&) = delete;

    struct soap* get() const { return m_soap; }
    operator struct soap *() const { return m_soap; }

    // Runs the writer with the output going to a string; empty on failure.
    std::string Write(const std::function<int(struct soap*)>& writer)
    {
        std::ostringstream out;
        m_soap->os = &out;
        m_soap->encodingStyle = nullptr;
        const bool ok = soap_begin_send(m_soap) == SOAP_OK && writer(m_soap) == SOAP_OK &&
                        soap_end_send(m_soap) == SOAP_OK;
        m_soap->os = nullptr;
        return ok ? out.str() : std::string();
    }

    // Runs the reader over the text; false when it reports failure (the error
    // code stays in the context).
    bool Read(const std::string& xml, const std::function<bool(struct soap*)>& reader)
    {
        std::istringstream in(xml);
        m_soap->is = &in;
        bool ok = soap_begin_recv(m_soap) == SOAP_OK && reader(m_soap);
        ok = ok && soap_end_recv(m_soap) == SOAP_OK;
        m_soap->is = nullptr;
        return ok;
    }

  private:
    struct soap* m_soap;
};

// The element without XML declaration, namespace declarations and the root's
// xsi:type, and with empty elements in one form, so that documents written at
// different nesting depths compare.
inline std::string Normalised(const std::string& xml)
{
    static const std::regex decl(" xmlns:[A-Za-z0-9_-]+=\"[^\"]*\"");
    std::string out = std::regex_replace(xml, decl, "");
    if (out.rfind("<?xml", 0) == 0)
        out.erase(0, out.find("?>") + 2);
    while (!out.empty() && out[0] == '\n')
        out.erase(0, 1);
    // <a></a> and <a/> are the same element.
    static const std::regex empty("<([A-Za-z0-9_:.-]+)([^<>]*[^/<>])?></\\1>");
    out = std::regex_replace(out, empty, "<$1$2/>");
    const size_t close = out.find('>');
    const size_t type = out.find(" xsi:type=\"");
    if (type != std::string::npos && type < close)
        out.erase(type, out.find('"', type + 11) + 1 - type);
    return out;
}
} // namespace Test
