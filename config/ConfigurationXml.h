#pragma once

// The parts of the config.xml code share these: the safe loading, the format
// rules and the writer. Nothing outside config/ includes this header.

#include <memory>
#include <optional>
#include <rapidxml/rapidxml.hpp>
#include <string>
#include <vector>

namespace ConfigXml
{
using Node = rapidxml::xml_node<char>;
using Document = rapidxml::xml_document<char>;
using Attribute = rapidxml::xml_attribute<char>;

struct ParsedFile
{
    std::vector<char> text;
    Document document;
};

// Reads and parses the file, refusing links, special files, oversized files
// and deep nesting before the parser sees them. Throws std::runtime_error or
// the parser's error.
std::unique_ptr<ParsedFile> ParseConfigFile(const std::string& path);
// The same for a text that is about to be written.
std::unique_ptr<ParsedFile> ParseConfigText(const std::string& text);

// A copy of `text` owned by the document.
const char* Intern(Document& document, const std::string& text);
// The first child element of exactly that name; comments never match.
Node* FindChild(Node* parent, const char* name);
// FindChild, throwing "No '<name>' node found" when there is none.
Node* RequireChild(Node* parent, const char* name);
std::optional<std::string> GetAttribute(const Node* node, const char* name);
// A switch element: its text "true" or "false" in any case, then its Enabled
// attribute (exactly "true" or "false") when it has one.
void ReadSwitchElement(Node* config, const char* name, bool& field);

// Replaces the file with the printed document. False after the error lines.
bool WriteDocument(const Document& document, const std::string& path);
} // namespace ConfigXml
