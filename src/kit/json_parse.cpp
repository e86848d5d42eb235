// The JSON parser (json.hpp): a direct reader for the plain JSON controllers send (json_scan.hpp),
// and the strict parser built on nlohmann/json's SAX interface for everything else.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "kit/json.hpp"
#include "kit/json_scan.hpp"
#include "kit/json_text.hpp"

namespace velmora::json {

namespace {

constexpr std::size_t kMaxDepth = 128;

// Builds the ordered tree from nlohmann's SAX events, keeping repeated keys.
class TreeBuilder {
public:
    using json_t = nlohmann::json;
    Value root;
    std::string own_error;  // set when the builder itself stops the parse
    std::string lib_error;  // set from parse_error()

    bool null() { return put(Value()); }
    bool boolean(bool b) { return put(Value(b)); }
    bool number_integer(json_t::number_integer_t i) { return put(integer(i)); }
    bool number_unsigned(json_t::number_unsigned_t u) { return put(Value(static_cast<std::uint64_t>(u))); }
    bool number_float(json_t::number_float_t d, const std::string&) { return put(Value(static_cast<double>(d))); }
    bool string(json_t::string_t& s) { return put(Value(std::move(s))); }
    bool binary(json_t::binary_t&) { return put(Value()); }
    bool start_object(std::size_t) {
        // Room for a typical packet's members at once, instead of growing through 1, 2, 4, 8.
        Object members;
        members.reserve(16);
        return open(Value(std::move(members)));
    }
    bool key(json_t::string_t& k) {
        stack_.back()->object().emplace_back(std::move(k), Value());
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(Value(Array{})); }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        lib_error = ex.what();
        return false;
    }

private:
    std::vector<Value*> stack_;
    bool have_root_ = false;

    Value* slot() {
        if (stack_.empty()) {
            have_root_ = true;
            return &root;
        }
        Value* top = stack_.back();
        if (top->is_array()) {
            top->array().emplace_back();
            return &top->array().back();
        }
        return &top->object().back().second;
    }
    bool put(Value v) {
        *slot() = std::move(v);
        return true;
    }
    bool open(Value container) {
        if (stack_.size() >= kMaxDepth) {
            own_error = "recursion limit exceeded";
            return false;
        }
        Value* s = slot();
        *s = std::move(container);
        stack_.push_back(s);
        return true;
    }
};

// nlohmann's messages read "[json.exception.parse_error.101] parse error at line 1, column 5:
// syntax error while parsing value - ..."; keep the description and restate the position.
std::string reformat_library_error(const std::string& what) {
    std::string_view w = what;
    std::size_t line = 0, column = 0;
    std::string_view desc = w;
    if (auto b = w.find("] "); b != std::string_view::npos) desc = w.substr(b + 2);
    if (auto at = desc.find(" at line "); at != std::string_view::npos) {
        std::string_view rest = desc.substr(at + 9);
        auto r1 = std::from_chars(rest.data(), rest.data() + rest.size(), line);
        std::string_view after = rest.substr(static_cast<std::size_t>(r1.ptr - rest.data()));
        if (after.starts_with(", column ")) {
            after.remove_prefix(9);
            auto r2 = std::from_chars(after.data(), after.data() + after.size(), column);
            after.remove_prefix(static_cast<std::size_t>(r2.ptr - after.data()));
        }
        if (after.starts_with(": ")) after.remove_prefix(2);
        desc = after;
    } else if (auto c = desc.find(": "); c != std::string_view::npos) {
        desc = desc.substr(c + 2);
    }
    std::string out(desc);
    if (line != 0) {
        out += " at line ";
        text::append_int(out, line);
        out += " column ";
        text::append_int(out, column);
    }
    return out;
}

}  // namespace

namespace {

bool is_json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads the plain JSON that controllers send (json_scan.hpp) straight into the tree, without the
// library's lexer. It builds the tree the library path would build; whatever the plain form does
// not take on makes it give up, and the library path reads the text or reports the error.
class DirectReader {
public:
    explicit DirectReader(std::string_view text) : s_(text) {}

    void skip_ws() { s_.skip_ws(); }
    bool at_end() const { return s_.at_end(); }
    std::size_t offset() const { return s_.offset(); }

    // One value at the cursor (no white space before it), inside `depth` containers.
    bool value(Value& out, std::size_t depth) {
        switch (s_.peek()) {
            case '{': {
                if (depth >= PlainScanner::kDepth) return false;
                Object members;
                members.reserve(16);  // a typical packet's members at once
                if (!s_.members([&](std::string_view key) {
                        return value(members.emplace_back(std::string(key), Value()).second, depth + 1);
                    }))
                    return false;
                out = Value(std::move(members));
                return true;
            }
            case '[': {
                if (depth >= PlainScanner::kDepth) return false;
                Array elements;
                if (!s_.elements([&] { return value(elements.emplace_back(), depth + 1); })) return false;
                out = Value(std::move(elements));
                return true;
            }
            case '"': {
                std::string_view text;
                if (!s_.string(text)) return false;
                out.v.emplace<std::string>(text);
                return true;
            }
            case 't': return literal("true", out, Value(true));
            case 'f': return literal("false", out, Value(false));
            case 'n': return literal("null", out, Value());
            default: {
                PlainScanner::Number n;
                if (!s_.number(n)) return false;
                switch (n.kind) {
                    case PlainScanner::Number::Kind::UInt: out = Value(n.u); break;
                    case PlainScanner::Number::Kind::Int: out = Value(n.i); break;
                    case PlainScanner::Number::Kind::Float: out = Value(n.d); break;
                }
                return true;
            }
        }
    }

private:
    bool literal(std::string_view word, Value& out, Value v) {
        if (!s_.literal(word)) return false;
        out = std::move(v);
        return true;
    }

    PlainScanner s_;
};

// The whole text as one value with only white space around it, or nullopt to leave it to the
// library path.
std::optional<Value> direct_parse(std::string_view text) {
    DirectReader r(text);
    r.skip_ws();
    Value v;
    if (!r.value(v, 0)) return std::nullopt;
    r.skip_ws();
    if (!r.at_end()) return std::nullopt;
    return v;
}

}  // namespace

namespace {

// One SAX pass over `text`; `strict` requires the text to end after the value.
std::optional<Value> sax_pass(std::string_view text, bool strict, std::string& error) {
    TreeBuilder builder;
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                       strict, /*ignore_comments=*/false);
    } catch (const std::exception& ex) {
        // sax_parse reports through parse_error(); anything else (allocation) lands here.
        error = ex.what();
        return std::nullopt;
    }
    if (ok) return std::move(builder.root);
    if (!builder.own_error.empty()) {
        error = builder.own_error;
    } else if (!builder.lib_error.empty()) {
        error = reformat_library_error(builder.lib_error);
    } else {
        error = "invalid JSON";
    }
    return std::nullopt;
}
}  // namespace

std::optional<Value> parse(std::string_view text, std::string& error) {
    if (auto v = direct_parse(text)) return v;
    return sax_pass(text, true, error);
}

namespace {

// Index just past the object or array opening at `start`, or npos when it is not closed.
std::size_t container_end(std::string_view text, std::size_t start) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0 || --depth == 0) return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
    std::size_t line = 1, col = 0;
    const std::size_t stop = offset < text.size() ? offset + 1 : text.size();
    for (std::size_t i = 0; i < stop; ++i) {
        if (text[i] == '\n') {
            ++line;
            col = 0;
        } else {
            ++col;
        }
    }
    std::string s = " at line ";
    text::append_int(s, line);
    s += " column ";
    text::append_int(s, col);
    return s;
}

std::optional<std::size_t> member_value_last(std::string_view text, std::size_t index) {
    std::size_t i = 0;
    auto skip_ws = [&] {
        while (i < text.size() && is_json_ws(text[i])) ++i;
    };
    // Index just past the string that opens at i.
    auto string_end = [&](std::size_t at) {
        for (std::size_t k = at + 1; k < text.size(); ++k) {
            if (text[k] == '\\') ++k;
            else if (text[k] == '"') return k + 1;
        }
        return text.size();
    };
    skip_ws();
    if (i >= text.size() || text[i] != '{') return std::nullopt;
    ++i;
    for (std::size_t n = 0;; ++n) {
        skip_ws();
        if (i >= text.size() || text[i] != '"') return std::nullopt;
        i = string_end(i);
        skip_ws();
        if (i >= text.size() || text[i] != ':') return std::nullopt;
        ++i;
        skip_ws();
        if (i >= text.size()) return std::nullopt;
        std::size_t end;
        if (text[i] == '"') end = string_end(i);
        else if (text[i] == '{' || text[i] == '[') end = container_end(text, i);
        else {
            end = i;
            while (end < text.size() && text[end] != ',' && text[end] != '}' && !is_json_ws(text[end])) ++end;
        }
        if (end == std::string_view::npos || end == i) return std::nullopt;
        if (n == index) return end - 1;
        i = end;
        skip_ws();
        if (i >= text.size() || text[i] != ',') return std::nullopt;
        ++i;
    }
}

bool only_whitespace_after(std::string_view text, std::size_t end, std::string& error) {
    for (std::size_t i = end; i < text.size(); ++i) {
        if (!is_json_ws(text[i])) {
            error = "trailing characters" + position_suffix(text, i);
            return false;
        }
    }
    return true;
}

std::optional<Value> parse_leading(std::string_view text, std::size_t& end, std::string& error) {
    std::size_t start = 0;
    while (start < text.size() && is_json_ws(text[start])) ++start;
    if (start == text.size()) {
        error = "EOF while parsing a value" + position_suffix(text, text.size());
        return std::nullopt;
    }
    end = std::string_view::npos;
    if (text[start] == '{' || text[start] == '[') {
        DirectReader direct(text.substr(start));
        Value direct_value;
        if (direct.value(direct_value, 0)) {
            end = start + direct.offset();
            return direct_value;
        }
        const std::size_t e = container_end(text, start);
        if (e == std::string_view::npos) return sax_pass(text, true, error);  // reports where it breaks
        auto v = sax_pass(text.substr(0, e), true, error);
        if (v) end = e;
        return v;
    }
    // A scalar: read it alone; nlohmann stops after the first value when not strict.
    return sax_pass(text, false, error);
}

}  // namespace velmora::json
