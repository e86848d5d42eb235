// The JSON writers (json.hpp): the compact wire writer and the two-space pretty writer.
#include "kit/json.hpp"
#include "kit/json_text.hpp"

namespace velmora::json {

namespace text {

void append_quoted(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xf]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace text

namespace {


void write_scalar(const Value& value, std::string& out, bool pretty) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                out += "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                out += x ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                text::append_int(out, x);
            } else if constexpr (std::is_same_v<T, double>) {
                // The pretty writer formats the value narrowed to a 32-bit float. The wire writer
                // keeps the full double.
                if (pretty)
                    format_pretty_float(static_cast<float>(x), out);
                else
                    format_wire_float(x, out);
            } else if constexpr (std::is_same_v<T, std::string>) {
                text::append_quoted(out, x);
            }
        },
        value.v);
}

// Writes no whitespace at all. Members come out in the order the object's iteration gives them,
// and the recursion goes as deep as the value nests.
void write_compact_impl(const Value& value, std::string& out) {
    if (value.is_object()) {
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : value.object()) {
            // The flag puts a comma before every entry except the first.
            if (!first) out.push_back(',');
            first = false;
            text::append_quoted(out, k);
            out.push_back(':');
            write_compact_impl(v, out);
        }
        out.push_back('}');
    } else if (value.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& v : value.array()) {
            if (!first) out.push_back(',');
            first = false;
            write_compact_impl(v, out);
        }
        out.push_back(']');
    } else {
        write_scalar(value, out, false);
    }
}

void newline_indent(std::string& out, std::size_t depth) {
    out.push_back('\n');
    out.append(depth * 2, ' ');
}

// Puts each entry on its own line, indented two spaces per level, with ": " after a key. Value
// {"a":[1]} at depth 0 becomes "{", then "  \"a\": [", then "    1", then "  ]", then "}".
void write_pretty_impl(const Value& value, std::string& out, std::size_t depth) {
    if (value.is_object()) {
        const auto& o = value.object();
        // An empty container stays on one line as {} or [], with no newline between the braces.
        if (o.empty()) {
            out += "{}";
            return;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [k, v] : o) {
            if (!first) out.push_back(',');
            first = false;
            newline_indent(out, depth + 1);
            text::append_quoted(out, k);
            out += ": ";
            write_pretty_impl(v, out, depth + 1);
        }
        // The closing brace goes on a new line at the container's own depth, one level left of its
        // entries.
        newline_indent(out, depth);
        out.push_back('}');
    } else if (value.is_array()) {
        const auto& a = value.array();
        if (a.empty()) {
            out += "[]";
            return;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& v : a) {
            if (!first) out.push_back(',');
            first = false;
            newline_indent(out, depth + 1);
            write_pretty_impl(v, out, depth + 1);
        }
        newline_indent(out, depth);
        out.push_back(']');
    } else {
        write_scalar(value, out, true);
    }
}

}  // namespace

// The write_ forms append to `out` without clearing it. The to_ forms start from an empty string.
void write_compact(const Value& value, std::string& out) { write_compact_impl(value, out); }
std::string to_compact(const Value& value) {
    std::string s;
    write_compact_impl(value, s);
    return s;
}
void write_pretty(const Value& value, std::string& out) { write_pretty_impl(value, out, 0); }
std::string to_pretty(const Value& value) {
    std::string s;
    write_pretty_impl(value, s, 0);
    return s;
}

}  // namespace velmora::json
