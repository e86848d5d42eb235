// Text made safe for one line of output (escape.hpp).
#include "kit/escape.hpp"

#include <cstdio>

namespace velmora::escape {

namespace {

void append_hex_escape(std::string& out, const char* form, unsigned value) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, form, value);
    out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Decodes one UTF-8 sequence starting at `i` (requires i < s.size()): gives its length 1 to 4 and
// sets `cp`, or 0 for a bad lead byte, a truncated or broken sequence, an overlong form, a value
// above U+10FFFF or a surrogate.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d >> 6) != 0x2) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point per length, so overlong forms fail: C0 80 decodes to 0, below 0x80.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void append(std::string& out, std::string_view text, bool quoted) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        const std::size_t len = utf8_at(text, i, cp);
        // An undecodable byte becomes \xNN alone; the scan resumes at the next byte.
        if (len == 0) {
            append_hex_escape(out, "\\x%02x", c);
            ++i;
            continue;
        }
        if (len == 1) {
            ++i;
            switch (c) {
                case '\n': out += "\\n"; continue;
                case '\r': out += "\\r"; continue;
                // Unquoted output keeps tab, quote and backslash raw; quoted output escapes them.
                case '\t': out += quoted ? "\\t" : "\t"; continue;
                case '\0': out += "\\0"; continue;
                case 0x1b: case 0x07: case 0x08: case 0x0c: case 0x7f: append_hex_escape(out, "\\x%02x", c); continue;
                case '"': out += quoted ? "\\\"" : "\""; continue;
                case '\\': out += quoted ? "\\\\" : "\\"; continue;
                default: break;
            }
            if (c < 0x20) append_hex_escape(out, "\\u{%x}", c);
            else out.push_back(static_cast<char>(c));
            continue;
        }
        // C1 controls, and the line and paragraph separators some viewers break lines at.
        if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) append_hex_escape(out, "\\u{%x}", static_cast<unsigned>(cp));
        else out.append(text.data() + i, len);
        i += len;
    }
}

std::string quote(std::string_view text) {
    std::string out;
    // Room for the plain text and both quotes; escapes grow it further.
    out.reserve(text.size() + 2);
    out.push_back('"');
    append(out, text, true);
    out.push_back('"');
    return out;
}

}  // namespace velmora::escape
