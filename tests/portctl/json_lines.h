// Reads portctl's --json output: one flat JSON object per line. Strict
// enough that a line portctl gets wrong (a bad escape, a missing comma)
// fails the parse; nested values (arrays, objects) are kept as raw text.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace portctl_test {

using JsonFields = std::map<std::string, std::string>;

// Expects *i at the opening quote and leaves it just past the closing one. On failure *i and out
// keep whatever was reached.
inline bool ParseJsonString(const std::string& s, size_t* i, std::string* out) {
    if (*i >= s.size() || s[*i] != '"') return false;
    ++*i;
    out->clear();
    while (*i < s.size()) {
        char c = s[(*i)++];
        if (c == '"') return true;
        // The cast keeps bytes from 0x80 up from looking negative and being refused as control
        // characters where char is signed.
        if (static_cast<unsigned char>(c) < 0x20) return false;
        if (c != '\\') {
            *out += c;
            continue;
        }
        if (*i >= s.size()) return false;
        char e = s[(*i)++];
        switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'u': {
            if (*i + 4 > s.size()) return false;
            unsigned v = static_cast<unsigned>(std::stoul(s.substr(*i, 4), nullptr, 16));
            *i += 4;
            if (v > 0xFF) return false;  // portctl writes bytes only
            *out += static_cast<char>(v);
            break;
        }
        default: return false;
        }
    }
    // The input ended before a closing quote.
    return false;
}

// Parses one line; false when it is not one JSON object.
inline bool ParseJsonLine(const std::string& line, JsonFields* fields) {
    // Fields read before a failure stay in the map, and a repeated key keeps its last value.
    fields->clear();
    size_t i = 0;
    if (line.empty() || line[i++] != '{') return false;
    if (i < line.size() && line[i] == '}') return i + 1 == line.size();
    while (i < line.size()) {
        std::string key, value;
        // Spaces between tokens are not skipped, so a line with a blank before or after the colon
        // is refused.
        if (!ParseJsonString(line, &i, &key) || i >= line.size() || line[i++] != ':') return false;
        if (i < line.size() && line[i] == '"') {
            if (!ParseJsonString(line, &i, &value)) return false;
        } else if (i < line.size() && (line[i] == '[' || line[i] == '{')) {
            // Finds the end of a nested value by counting brackets outside strings: [1,"]"] ends
            // at the last bracket, not at the quoted one.
            int depth = 0;
            bool inString = false;
            size_t start = i;
            for (; i < line.size(); ++i) {
                char c = line[i];
                if (inString) {
                    // Skips the escaped character so that \" does not end the string.
                    if (c == '\\') ++i;
                    else if (c == '"') inString = false;
                } else if (c == '"') {
                    inString = true;
                } else if (c == '[' || c == '{') {
                    ++depth;
                } else if ((c == ']' || c == '}') && --depth == 0) {
                    // Steps past the closing bracket so that the raw text includes it and i rests
                    // on the following comma or brace.
                    ++i;
                    break;
                }
            }
            if (depth != 0) return false;
            value = line.substr(start, i - start);
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ',' && line[i] != '}') ++i;
            value = line.substr(start, i - start);
            // Only digits and minus signs pass, so 1.5 and 1e3 are refused, as is an empty value.
            bool number = !value.empty() && value.find_first_not_of("0123456789-") == std::string::npos;
            if (!number && value != "true" && value != "false" && value != "null") return false;
        }
        (*fields)[key] = value;
        if (i >= line.size()) return false;
        // Nothing may follow the closing brace.
        if (line[i] == '}') return i + 1 == line.size();
        if (line[i++] != ',') return false;
    }
    // Reached when the line stops right after the opening brace or a comma.
    return false;
}

// Every line of the text, each parsed; false (with the bad line) if one is not an object.
inline bool ParseJsonLines(const std::string& text, std::vector<JsonFields>* objects, std::string* bad) {
    // Objects parsed before a bad line remain in the list. Empty text succeeds with no objects,
    // but a blank line between others fails.
    objects->clear();
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline is still parsed.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        JsonFields fields;
        if (!ParseJsonLine(line, &fields)) {
            *bad = line;
            return false;
        }
        objects->push_back(fields);
        start = end + 1;
    }
    return true;
}

}  // namespace portctl_test
