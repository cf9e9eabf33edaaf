/*
 * Parses a whole SVG string with expat in one call and keeps what the tests query: every element's
 * name and attributes in document order, and all character data joined into one string. The
 * end-element handler does nothing, so nesting is not recorded. Calling parse again appends to the
 * same members, and a false result can leave part of a document recorded.
 */
#pragma once
// An SVG document parsed with expat (which rejects anything that is not
// well-formed XML): its elements' attributes and its text.
#include <expat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace cli_test {

struct svg_doc {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> elements;
    std::string text;
    bool parse(const std::string& xml) {
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, this);
        XML_SetElementHandler(
            p,
            [](void* u, const XML_Char* name, const XML_Char** attrs) {
                std::map<std::string, std::string> a;
                // expat passes attributes as a null-terminated array of alternating names and
                // values.
                for (int i = 0; attrs[i]; i += 2) a[attrs[i]] = attrs[i + 1];
                static_cast<svg_doc*>(u)->elements.push_back({name, a});
            },
            [](void*, const XML_Char*) {});
        XML_SetCharacterDataHandler(p, [](void* u, const XML_Char* s, int len) {
            static_cast<svg_doc*>(u)->text.append(s, static_cast<size_t>(len));
        });
        // The final flag set to 1 marks the buffer as the whole document, so an unclosed element
        // also fails.
        const bool ok = XML_Parse(p, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_OK;
        XML_ParserFree(p);
        return ok;
    }
    // Returns the first element with that id. The pointer refers into elements and goes stale
    // after another parse.
    const std::map<std::string, std::string>* by_id(const std::string& id) const {
        for (auto& e : elements)
            if (e.second.count("id") && e.second.at("id") == id) return &e.second;
        return nullptr;
    }
    // The class must match exactly, so an element with class "a b" is not counted for "a".
    size_t count(const std::string& name, const std::string& cls) const {
        size_t n = 0;
        for (auto& e : elements)
            if (e.first == name && e.second.count("class") && e.second.at("class") == cls) ++n;
        return n;
    }
};

}  // namespace cli_test
