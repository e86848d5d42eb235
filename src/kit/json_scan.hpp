// A cursor over the plain JSON that controllers send: ASCII strings without escapes, integers of
// up to 18 digits, floats that read as a finite double, nesting up to kDepth. Nothing is built:
// the caller takes each token where it goes (json_parse.cpp builds the value tree from it, the
// RMI reply reader (rmi/proto/record.hpp) reads a reply straight into its record). Every call
// returns false for what the plain form does not take on (an escape, a byte outside printable
// ASCII in a string, a longer integer, an out-of-range float, deeper nesting, a syntax error);
// the caller then leaves the whole text to the general reader (json::parse), which reads it or
// reports the error. No allocation: may run on an I/O thread's path.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace velmora::json {

class PlainScanner {
public:
    static constexpr std::size_t kDepth = 32;

    // A number as the value tree keeps it: non-negative integers unsigned, negative ones signed
    // ("-0" is the unsigned 0), anything with a fraction or an exponent a double.
    struct Number {
        enum class Kind : std::uint8_t { UInt, Int, Float };
        Kind kind = Kind::UInt;
        std::uint64_t u = 0;
        std::int64_t i = 0;
        double d = 0;
    };

    explicit PlainScanner(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The scanning loops work on a local pointer: a char read may alias the member.
    [[gnu::always_inline]] void skip_ws() {
        const char* p = p_;
        if (p == end_ || static_cast<unsigned char>(*p) > ' ') return;  // the usual case: none
        while (p < end_ && is_ws(*p)) ++p;
        p_ = p;
    }
    bool at_end() const { return p_ == end_; }
    // The character at the cursor, '\0' at the end.
    [[gnu::always_inline]] char peek() const { return p_ < end_ ? *p_ : '\0'; }
    // Passes over `c` when the cursor is at it.
    [[gnu::always_inline]] bool eat(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

    // The string at the cursor (which must be at its '"'), without its quotes.
    bool string(std::string_view& s) {
        if (p_ == end_ || *p_ != '"') return false;
        const char* const start = p_ + 1;
        const char* p = start;
        while (p < end_ && kPlainChar[static_cast<unsigned char>(*p)]) ++p;
        if (p == end_ || *p != '"') return false;
        s = std::string_view(start, static_cast<std::size_t>(p - start));
        p_ = p + 1;
        return true;
    }

    // Whether the cursor is at the string holding exactly `text`, a text of plain characters
    // (is_plain), and if so passes over it: what string() would read, without looking at each
    // character.
    bool quoted(std::string_view text) {
        const std::size_t n = text.size();
        if (static_cast<std::size_t>(end_ - p_) < n + 2 || p_[0] != '"' || p_[n + 1] != '"' ||
            !same(p_ + 1, text.data(), n))
            return false;
        p_ += n + 2;
        return true;
    }

    // Whether the text at the cursor starts with `text` exactly, and if so passes over it: for
    // the usual form of a member's start (its key in quotes and a colon, no blank between).
    [[gnu::always_inline]] bool starts_with(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() || !same(p_, text.data(), text.size())) return false;
        p_ += text.size();
        return true;
    }

    // A text that string() reads as it stands: printable ASCII without '"' and '\\'.
    static constexpr bool is_plain(std::string_view text) {
        for (char c : text)
            if (!kPlainChar[static_cast<unsigned char>(c)]) return false;
        return true;
    }

    // The number at the cursor.
    [[gnu::always_inline]] bool number(Number& out) {
        bool negative = false;
        std::uint64_t u = 0;
        if (integer(negative, u)) {
            if (negative && u != 0) {
                out.kind = Number::Kind::Int;
                out.i = -static_cast<std::int64_t>(u);
            } else {
                out.kind = Number::Kind::UInt;
                out.u = u;
            }
            return true;
        }
        // A fraction or an exponent, read as a double; an integer of more than 18 digits is no
        // plain number.
        const char* const start = p_;
        const char* p = p_;
        if (p < end_ && *p == '-') ++p;
        if (p == end_ || !digit(*p)) return false;
        if (*p == '0') ++p;
        else
            while (p < end_ && digit(*p)) ++p;
        bool is_float = false;
        if (p < end_ && *p == '.') {
            ++p;
            if (p == end_ || !digit(*p)) return false;
            while (p < end_ && digit(*p)) ++p;
            is_float = true;
        }
        if (p < end_ && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < end_ && (*p == '+' || *p == '-')) ++p;
            if (p == end_ || !digit(*p)) return false;
            while (p < end_ && digit(*p)) ++p;
            is_float = true;
        }
        if (!is_float) return false;
        double d = 0;
        auto r = std::from_chars(start, p, d);
        if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
        out.kind = Number::Kind::Float;
        out.d = d;
        p_ = p;
        return true;
    }

    // The number at the cursor when it is an integer (no fraction, no exponent) of up to 18
    // digits: its sign and magnitude, as number() reads it. False, the cursor unmoved, for any
    // other number and for what is no number.
    [[gnu::always_inline]] bool integer(bool& negative, std::uint64_t& magnitude) {
        const char* p = p_;
        negative = p < end_ && *p == '-';
        if (negative) ++p;
        if (p == end_ || !digit(*p)) return false;
        const char* const digits = p;
        std::uint64_t u = 0;
        if (*p == '0') {
            ++p;
        } else {
            for (; p < end_ && digit(*p); ++p) u = u * 10 + static_cast<std::uint64_t>(*p - '0');
            if (p - digits > 18) return false;
        }
        if (p < end_ && (*p == '.' || *p == 'e' || *p == 'E')) return false;
        magnitude = u;
        p_ = p;
        return true;
    }

    // The literal `word` (true, false, null) at the cursor.
    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Passes over one value at the cursor, checking its form; `depth` is the nesting it sits in.
    bool skip_value(std::size_t depth) {
        switch (peek()) {
            case '{': return depth < kDepth && members([&](std::string_view) { return skip_value(depth + 1); });
            case '[': return depth < kDepth && elements([&] { return skip_value(depth + 1); });
            case '"': {
                std::string_view s;
                return string(s);
            }
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                Number n;
                return number(n);
            }
        }
    }

    // The members of the object at the cursor (at its '{'), each handed to `item(key)`, which
    // reads or skips its value (the cursor on the value's first character); through the '}'.
    template <class Item>
    bool members(Item&& item) {
        return items('}', [&] {
            std::string_view key;
            if (peek() != '"' || !string(key)) return false;
            skip_ws();
            if (peek() != ':') return false;
            ++p_;
            skip_ws();
            return item(key);
        });
    }
    // The elements of the array at the cursor (at its '['), each read by `item()`.
    template <class Item>
    bool elements(Item&& item) {
        return items(']', item);
    }

private:
    // Characters a plain string holds: printable ASCII but '"' and '\\'.
    static constexpr auto kPlainChar = [] {
        std::array<bool, 256> plain{};
        for (int c = 0x20; c < 0x80; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
        return plain;
    }();

    static bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // a[0..n) == b[0..n), for the short texts of keys and names: word loads, no library call.
    [[gnu::always_inline]] static bool same(const char* a, const char* b, std::size_t n) {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            if (load8(a + i) != load8(b + i)) return false;
        if (i == n) return true;
        if (n >= 8) return load8(a + n - 8) == load8(b + n - 8);
        for (; i < n; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }
    static std::uint64_t load8(const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    template <class Item>
    bool items(char close, Item&& item) {
        ++p_;
        skip_ws();
        if (peek() == close) {
            ++p_;
            return true;
        }
        while (true) {
            if (!item()) return false;
            skip_ws();
            const char c = peek();
            if (c == close) break;
            if (c != ',') return false;
            ++p_;
            skip_ws();
        }
        ++p_;
        return true;
    }

    const char* begin_;
    const char* p_;
    const char* end_;
};

}  // namespace velmora::json
