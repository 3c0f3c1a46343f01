// A string as a JSON string literal: quotes, backslashes and control characters escaped, and
// every byte outside printable ASCII as \u00XX, so that the text stays valid whatever it holds.
#pragma once
#include <cstdio>
#include <string>
#include <string_view>

namespace sim {

inline std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(char(c));
                }
        }
    }
    return out + "\"";
}

}  // namespace sim
