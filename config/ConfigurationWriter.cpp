// Writing config.xml: the printer, the document writer and the writers that
// change one node on behalf of the setters.
#include "common/LogManager.h"
#include "config/Configuration.h"
#include "config/ConfigurationXml.h"
#include "util/AtomicFile.h"
#include "util/ValueProtection.h"

#include <filesystem>
#include <rapidxml/rapidxml_print.hpp>
#include <stdexcept>

namespace
{
using namespace ConfigXml;

void Indent(std::string& out, int depth)
{
    out.append(static_cast<std::size_t>(depth), '\t');
}

// An element holding text beside other nodes (a comment, say) is printed on
// one line as it stands: the printer's own layout would put the text on a line
// of its own, and the reader would no longer see "false" in "\n\t\tfalse\n\t".
bool HoldsTextBesideOtherNodes(const Node* node)
{
    const Node* first = node->first_node();
    if (first == nullptr || first->next_sibling() == nullptr)
        return false;
    for (const Node* child = first; child != nullptr; child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_data || child->type() == rapidxml::node_cdata)
            return true;
    }
    return false;
}

// rapidxml's layout (one node per line, a tab per level, reserved characters
// as entity references) except for elements with text beside other nodes.
void PrintNode(std::string& out, const Node* node, int depth)
{
    auto sink = std::back_inserter(out);
    if (node->type() != rapidxml::node_element || node->first_node() == nullptr ||
        (node->first_node()->next_sibling() == nullptr && node->first_node()->type() == rapidxml::node_data))
    {
        rapidxml::internal::print_node(sink, node, 0, depth);
        return;
    }
    Indent(out, depth);
    out += '<';
    out.append(node->name(), node->name_size());
    rapidxml::internal::print_attributes(sink, node, 0);
    out += '>';
    if (HoldsTextBesideOtherNodes(node))
    {
        for (const Node* child = node->first_node(); child != nullptr; child = child->next_sibling())
            rapidxml::internal::print_node(sink, child, rapidxml::print_no_indenting, 0);
    }
    else
    {
        out += '\n';
        for (const Node* child = node->first_node(); child != nullptr; child = child->next_sibling())
            PrintNode(out, child, depth + 1);
        Indent(out, depth);
    }
    out += "</";
    out.append(node->name(), node->name_size());
    out += ">\n";
}

std::string PrintDocument(const Document& document)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    for (const Node* node = document.first_node(); node != nullptr; node = node->next_sibling())
        PrintNode(text, node, 0);
    // The document's own line end, as rapidxml's printer writes it.
    text += '\n';
    return text;
}
} // namespace

// Replaces the file as a whole, readable by its owner only (it holds the
// token and the passwords): a crash or a full disk leaves the old file or the
// new one, never a mix.
bool ConfigXml::WriteDocument(const Document& document, const std::string& path)
{
    std::string error;
    if (!Util::ReplaceFile(path, PrintDocument(document), 0600, error))
    {
        OVIK_LOG(error) << "Could not write to configuration file";
        OVIK_LOG(error) << error;
        return false;
    }
    OVIK_LOG(debug) << "Configuration file successfully updated";
    return true;
}

namespace
{
void SetAttribute(Document& document, Node* node, const char* name, const std::string& value)
{
    if (Attribute* attribute = node->first_attribute(name))
        attribute->value(Intern(document, value));
    else
        node->append_attribute(document.allocate_attribute(name, Intern(document, value)));
}

// The element's own text: its data child when it has one, else a new one.
void SetElementText(Document& document, Node* node, const std::string& value)
{
    const char* text = Intern(document, value);
    node->value(text, value.size());
    for (Node* child = node->first_node(); child != nullptr; child = child->next_sibling())
    {
        if (child->type() == rapidxml::node_data)
        {
            child->value(text, value.size());
            return;
        }
    }
    if (node->first_node() != nullptr)
        node->append_node(document.allocate_node(rapidxml::node_data, nullptr, text, 0, value.size()));
}

// Changes one node of the file, then reads the file back: a writer succeeds
// only when the new file holds what was written.
// With addTarget, a missing target element is appended empty first.
template <typename Change, typename Holds>
bool ChangeFile(std::mutex& fileMutex, const std::string& path, const char* writer, const char* target,
                const char* done, Change change, Holds holds, bool addTarget = false)
{
    std::lock_guard<std::mutex> lock(fileMutex);
    try
    {
        auto parsed = ParseConfigFile(path);
        Node* config = RequireChild(&parsed->document, "config");
        if (addTarget && FindChild(config, target) == nullptr)
            config->append_node(parsed->document.allocate_node(rapidxml::node_element, target));
        Node* node = RequireChild(config, target);
        change(parsed->document, config, node);
        // Checked before the file is replaced, so a value that cannot be
        // stored (a NUL byte, say) leaves the old file as it was.
        auto printed = ParseConfigText(PrintDocument(parsed->document));
        if (!holds(RequireChild(&printed->document, "config")))
            throw std::runtime_error(std::string("The written file does not read back the new value of '") +
                                     target + "'");
        if (!WriteDocument(parsed->document, path))
            throw std::runtime_error("Can't write updated config file");
        auto written = ParseConfigFile(path);
        if (!holds(RequireChild(&written->document, "config")))
            throw std::runtime_error(std::string("The written file does not read back the new value of '") +
                                     target + "'");
    }
    catch (const std::exception& e)
    {
        OVIK_LOG(error) << "Exception during " << writer << ": " << e.what();
        return false;
    }
    OVIK_LOG(debug) << done;
    return true;
}

bool AttributeHolds(Node* config, const char* element, const char* name, const std::string& value)
{
    Node* node = FindChild(config, element);
    return node != nullptr && GetAttribute(node, name) == value;
}
} // namespace

bool Configuration::WriteComputerName(const std::string& name)
{
    return ChangeFile(
        m_fileMutex, m_path, "WriteComputerName", "ComputerInformation",
        "Updated configuration file with the new computer name.",
        [&](Document& document, Node*, Node* node)
        {
            if (node->first_attribute("Name") == nullptr)
                throw std::runtime_error("No 'Name' attribute found in 'ComputerInformation'");
            SetAttribute(document, node, "Name", name);
        },
        [&](Node* config) { return AttributeHolds(config, "ComputerInformation", "Name", name); });
}

bool Configuration::WriteGroupName(const std::string& group)
{
    return ChangeFile(
        m_fileMutex, m_path, "WriteGroupName", "ComputerInformation",
        "Updated configuration file with the new group.",
        [&](Document& document, Node*, Node* node)
        {
            if (node->first_attribute("Group") == nullptr)
                throw std::runtime_error("No 'Group' attribute found in 'ComputerInformation'");
            SetAttribute(document, node, "Group", group);
        },
        [&](Node* config) { return AttributeHolds(config, "ComputerInformation", "Group", group); });
}

bool Configuration::WriteToken(const std::string& token)
{
    return ChangeFile(
        m_fileMutex, m_path, "WriteToken", "Account", "Updated configuration file with the new token.",
        [&](Document& document, Node*, Node* node)
        {
            SetAttribute(document, node, "Token", token);
            for (const char* name : {"Username", "Password", "CustomServerAddress"})
            {
                if (Attribute* attribute = node->first_attribute(name))
                    attribute->value("");
            }
            if (Attribute* attribute = node->first_attribute("UseCustomServer"))
                attribute->value("false");
        },
        [&](Node* config) { return AttributeHolds(config, "Account", "Token", token); });
}

bool Configuration::WriteMaintenanceMode(bool enabled)
{
    return ChangeFile(
        m_fileMutex, m_path, "WriteMaintenanceMode", "MaintenanceMode",
        "Updated configuration file with the new maintenance mode.",
        [&](Document& document, Node*, Node* node)
        {
            const char* text = enabled ? "true" : "false";
            if (Attribute* attribute = node->first_attribute("Enabled"))
                attribute->value(text);
            else
                SetElementText(document, node, text);
        },
        [&](Node* config)
        {
            bool written = !enabled;
            ReadSwitchElement(config, "MaintenanceMode", written);
            return written == enabled;
        },
        // A file without the element is in maintenance mode "false" all the
        // same; the element is written when the mode is first set.
        true);
}

bool Configuration::RemoveAccountFromConfig()
{
    {
        std::error_code error;
        std::lock_guard<std::mutex> lock(m_fileMutex);
        if (!std::filesystem::exists(std::filesystem::symlink_status(m_path, error)))
        {
            OVIK_LOG(error) << "Remove account: No file " << m_path;
            return true;
        }
    }
    return ChangeFile(
        m_fileMutex, m_path, "RemoveAccountFromConfig", "Account",
        "Updated configuration file with removed Account.",
        [&](Document&, Node* config, Node* node) { config->remove_node(node); },
        [&](Node* config) { return FindChild(config, "Account") == nullptr; });
}

bool Configuration::WritePassword(const std::string& password)
{
    return ChangeFile(
        m_fileMutex, m_path, "WritePassword", "Account", "Updated configuration file with the new password.",
        [&](Document& document, Node*, Node* node)
        {
            Attribute* attribute = node->first_attribute("Password");
            if (attribute == nullptr)
                throw std::runtime_error("No 'Password' attribute found in 'Account'");
            // Protected as the reader would protect it, so the plain text
            // never reaches the disk when the user name allows otherwise.
            std::string stored = password;
            std::string username = GetAttribute(node, "Username").value_or("");
            std::string protectedText;
            if (!username.empty() && Util::EncryptValue(protectedText, password, username))
                stored = protectedText;
            attribute->value(Intern(document, stored));
        },
        [&](Node* config)
        {
            Node* account = FindChild(config, "Account");
            if (account == nullptr)
                return false;
            const std::string stored = GetAttribute(account, "Password").value_or("");
            const std::string username = GetAttribute(account, "Username").value_or("");
            std::string plain;
            if (stored != password && Util::IsEncryptedValue(stored, username))
                Util::DecryptValue(plain, stored, username);
            return stored == password || plain == password;
        });
}
