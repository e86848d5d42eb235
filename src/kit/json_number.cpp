// Number text of the JSON writers (json.hpp): the shortest digits that read back as the value, in
// the wire and the pretty layout.
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "kit/json.hpp"
#include "kit/json_text.hpp"

namespace velmora::json {

namespace {

// Shortest round-trip digits of a finite, non-zero, positive value: d1 d2 ... dn and the
// decimal exponent E of d1.d2...dn x 10^E.
template <typename F>
void shortest_digits(F v, std::string& digits, int& exponent) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    digits.clear();
    while (p < end && *p != 'e') {
        if (*p != '.') digits.push_back(*p);
        ++p;
    }
    exponent = 0;
    if (p < end) {
        ++p;  // 'e'
        bool neg = false;
        if (*p == '+' || *p == '-') neg = (*p++ == '-');
        int e = 0;
        std::from_chars(p, end, e);
        exponent = neg ? -e : e;
    }
    // to_chars never gives trailing zeros in the shortest form, but keep the layout exact anyway.
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
}

template <typename F>
void format_float(F v, int lo, int hi, std::string& out) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    if (std::signbit(v)) out.push_back('-');
    if (v == 0) {
        out += "0.0";
        return;
    }
    std::string digits;
    int e = 0;
    shortest_digits(std::fabs(v), digits, e);
    const int n = static_cast<int>(digits.size());
    if (e >= lo && e <= hi) {
        if (e >= n - 1) {
            out += digits;
            out.append(static_cast<std::size_t>(e - n + 1), '0');
            out += ".0";
        } else if (e >= 0) {
            out.append(digits, 0, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(digits, static_cast<std::size_t>(e + 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out += digits;
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits, 1);
    }
    out.push_back('e');
    text::append_int(out, e);
}

}  // namespace

void format_wire_float(double value, std::string& out) { format_float(value, -5, 15, out); }
void format_pretty_float(float value, std::string& out) { format_float(value, -6, 12, out); }

}  // namespace velmora::json
