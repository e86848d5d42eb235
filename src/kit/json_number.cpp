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

// Shortest round-trip digits of a finite, non-zero, positive value: d1 d2 ... dn in `digits`
// (n returned, at most 17) and the decimal exponent E of d1.d2...dn x 10^E. No allocation: the
// request path writes every float of a request through it.
template <typename F>
int shortest_digits(F v, char (&digits)[24], int& exponent) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    const char* end = r.ptr;
    int n = 0;
    while (p < end && *p != 'e') {
        if (*p != '.') digits[n++] = *p;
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
    while (n > 1 && digits[n - 1] == '0') --n;
    return n;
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
    char digits[24];
    int e = 0;
    const int n = shortest_digits(std::fabs(v), digits, e);
    const auto un = static_cast<std::size_t>(n);
    if (e >= lo && e <= hi) {
        if (e >= n - 1) {
            out.append(digits, un);
            out.append(static_cast<std::size_t>(e - n + 1), '0');
            out += ".0";
        } else if (e >= 0) {
            out.append(digits, static_cast<std::size_t>(e + 1));
            out.push_back('.');
            out.append(digits + e + 1, un - static_cast<std::size_t>(e + 1));
        } else {
            out += "0.";
            out.append(static_cast<std::size_t>(-e - 1), '0');
            out.append(digits, un);
        }
        return;
    }
    out.push_back(digits[0]);
    if (n > 1) {
        out.push_back('.');
        out.append(digits + 1, un - 1);
    }
    out.push_back('e');
    text::append_int(out, e);
}

}  // namespace

void format_wire_float(double value, std::string& out) { format_float(value, -5, 15, out); }
void format_pretty_float(float value, std::string& out) { format_float(value, -6, 12, out); }

}  // namespace velmora::json
