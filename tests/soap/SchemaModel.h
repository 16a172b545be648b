#pragma once

// The classes and enumerations of the interface header, read from the header
// itself, so that tests can build a filled document for every class without a
// hand-written sample per class.

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace Test
{
struct SchemaMember
{
    std::string type; // as declared, e.g. "std::string*", "std::vector<ns1__Request*>"
    std::string name;
    bool nillable = false;
    bool required = false;
};

struct SchemaClass
{
    std::string base;
    std::vector<SchemaMember> members; // own members only
};

struct SchemaEnum
{
    bool flags = false;
    std::vector<std::string> texts;
};

class SchemaModel
{
  public:
    explicit SchemaModel(const std::string& headerPath)
    {
        std::ifstream in(headerPath);
        static const std::regex classHead(R"(^class (\w+)(?: : public (\w+))?$)");
        static const std::regex enumHead(R"(^enum (\* )?(\w+)$)");
        static const std::regex memberLine(R"(^\s+(.*?\S)\s+(\w+)((?:\s+nullptr)?)(?:\s+(\d+))?;$)");
        static const std::regex enumerator(R"(^\s+(\w+),?$)");
        std::string line, current, currentEnum;
        std::smatch m;
        while (std::getline(in, line))
        {
            if (std::regex_match(line, m, classHead))
            {
                current = m[1];
                m_classes[current].base = m[2].matched && m[2] != "xsd__anyType" ? std::string(m[2]) : "";
                continue;
            }
            if (std::regex_match(line, m, enumHead))
            {
                currentEnum = m[2];
                m_enums[currentEnum].flags = m[1].matched;
                continue;
            }
            if (line == "};")
            {
                current.clear();
                currentEnum.clear();
                continue;
            }
            if (!currentEnum.empty() && std::regex_match(line, m, enumerator))
            {
                std::string text = std::string(m[1]).substr(currentEnum.size() + 2);
                for (size_t at; (at = text.find("_USCORE")) != std::string::npos;)
                    text.replace(at, 7, "_");
                m_enums[currentEnum].texts.push_back(text);
                continue;
            }
            if (!current.empty() && std::regex_match(line, m, memberLine) && m[1] != "public:")
            {
                SchemaMember member{m[1], m[2], !std::string(m[3]).empty(), m[4] == "1"};
                if (member.name != "soap")
                    m_classes[current].members.push_back(member);
            }
        }
    }

    const std::map<std::string, SchemaClass>& Classes() const { return m_classes; }
    const std::map<std::string, SchemaEnum>& Enums() const { return m_enums; }

    // Base members first, as the generated writer orders them.
    std::vector<SchemaMember> AllMembers(const std::string& cls) const
    {
        const SchemaClass& c = m_classes.at(cls);
        std::vector<SchemaMember> all = c.base.empty() ? std::vector<SchemaMember>() : AllMembers(c.base);
        all.insert(all.end(), c.members.begin(), c.members.end());
        return all;
    }

    // A document for the class with every member set, lists of two items, nested
    // records filled down to a few levels: written exactly as the generated
    // writer writes it, so that a read and a write must give it back unchanged.
    // With asWritten, the document as the writer gives it back: without the
    // members that are read but never written.
    std::string Filled(const std::string& cls, const std::string& tag, int depth = 0,
                       const std::string& rootAttributes = "", bool asWritten = false) const
    {
        std::string out = "<" + tag + rootAttributes + ">";
        for (const SchemaMember& member : AllMembers(cls))
        {
            if (asWritten && IsReadOnly(cls, member.name))
                continue;
            out += FilledMember(member, depth, asWritten);
        }
        return out + "</" + tag + ">";
    }

  private:
    // The server sends a script variable output's value but the writer never
    // writes it back (the agent sends it in the DOM part instead).
    static bool IsReadOnly(const std::string& cls, const std::string& member)
    {
        return cls == "ns1__AutomationScriptVariableOutput" && member == "Value";
    }

    static std::string Tag(std::string name)
    {
        while (!name.empty() && name.back() == '_')
            name.pop_back();
        return "ns1:" + name;
    }

    std::string Value(const std::string& type, const std::string& name) const
    {
        static const std::map<std::string, std::string> values = {
            {"std::string", "text of " + std::string("&lt;") + "x&amp;y&gt;"},
            {"int", "-7"},
            {"LONG64", "-9000000000"},
            {"ULONG64", "18000000000000000000"},
            {"unsigned int", "4000000000"},
            {"short", "-12"},
            {"bool", "true"},
            {"double", "1.5"},
            {"xsd__decimal", "2.25"},
            {"time_t", "2001-02-03T04:05:06Z"},
            {"ns2__guid", "01234567-89ab-cdef-0123-456789ABCDEF"},
            {"_XML", "literal"},
            {"xsd__base64Binary", "AQID"},
        };
        if (type.rfind("enum ", 0) == 0)
        {
            const SchemaEnum& e = m_enums.at(type.substr(5));
            if (e.flags)
                return e.texts.at(0) + " " + e.texts.at(1);
            return e.texts.size() > 1 ? e.texts[1] : e.texts[0];
        }
        const auto found = values.find(type);
        return found == values.end() ? "?" + type + "?" + name : found->second;
    }

    std::string FilledMember(const SchemaMember& member, int depth, bool asWritten) const
    {
        std::string type = member.type;
        const std::string tag = Tag(member.name);
        static const std::regex vector(R"(^std::vector<(.*)>$)");
        std::smatch m;
        if (std::regex_match(type, m, vector))
        {
            const std::string item = m[1];
            if (item.back() == '*' && depth >= 3)
                return "";
            std::string one = item.back() == '*'
                                  ? Filled(item.substr(0, item.size() - 1), tag, depth + 1, "", asWritten)
                                  : "<" + tag + ">" + Value(item, member.name) + "</" + tag + ">";
            return one + one;
        }
        if (type.back() == '*')
            type.pop_back();
        if (m_classes.count(type) && type != "xsd__base64Binary")
        {
            if (depth >= 3 && !member.required)
                return "";
            return Filled(type, tag, depth + 1, "", asWritten);
        }
        return "<" + tag + ">" + Value(type, member.name) + "</" + tag + ">";
    }

    std::map<std::string, SchemaClass> m_classes;
    std::map<std::string, SchemaEnum> m_enums;
};
} // namespace Test
