// Float texts (float_text.hpp).
#include "kit/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace velmora::float_text {

namespace {

// Writes the three non-finite cases and returns true so that callers stop; NaN is written without
// a sign, whatever its sign bit.
template <typename F>
bool special(std::string& out, F v) {
    if (std::isnan(v)) {
        out += "NaN";
        return true;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

// The shortest digits that read back as `v` (finite), written without an exponent:
// "100000000000000000000" for 1e20, "0.00000015" for 1.5e-7, "-0" for -0.
template <typename F>
void append_fixed(std::string& out, F v) {
    // The scientific form gives the shortest round-trip digits and a single exponent, so the code
    // below only moves the decimal point. For example, 1.5e-7 comes as "1.5e-07", digits "15",
    // exponent -7, giving "0." plus six zeros plus "15".
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    if (s[0] == '-') {
        out += '-';
        s.remove_prefix(1);
    }
    const std::size_t e = s.find('e');
    char digits[32];
    std::size_t n = 0;
    for (char c : s.substr(0, e))
        if (c != '.') digits[n++] = c;
    int exp = 0;
    // from_chars does not accept a leading '+', so it is stepped over; a '-' is parsed as part of
    // the exponent.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    // Zero of either sign comes as "0e+00"; its sign was already written, so -0 gives "-0".
    if (n == 1 && digits[0] == '0') {
        out += '0';
        return;
    }
    if (exp >= 0) {
        // With exponent e the integer part has e+1 digits: 1e20 has one digit and int_len 21, so
        // twenty zeros pad it, while 1.2345e+02 splits into "123" and "45".
        const auto int_len = static_cast<std::size_t>(exp) + 1;
        if (n <= int_len) {
            out.append(digits, n);
            out.append(int_len - n, '0');
        } else {
            out.append(digits, int_len);
            out += '.';
            out.append(digits + int_len, n - int_len);
        }
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out.append(digits, n);
    }
}

template <typename F>
void append_short_any(std::string& out, F v) {
    if (special(out, v)) return;
    append_fixed(out, v);
}

template <typename F>
void append_debug_any(std::string& out, F v) {
    if (special(out, v)) return;
    const F mag = std::fabs(v);
    // The thresholds are cast to F so that a float is compared in its own precision; zero always
    // takes the fixed layout.
    if (mag != 0 && (mag < static_cast<F>(1e-4) || mag >= static_cast<F>(1e16))) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
        const std::size_t e = s.find('e');
        // Keeps the mantissa and the 'e', then drops a '+' and leading exponent zeros, always
        // keeping at least one digit: "1.5e+16" becomes "1.5e16" and "1e-05" becomes "1e-5".
        out.append(s.substr(0, e + 1));
        std::string_view exp = s.substr(e + 1);
        if (!exp.empty() && exp[0] == '-') {
            out += '-';
            exp.remove_prefix(1);
        } else if (!exp.empty() && exp[0] == '+') {
            exp.remove_prefix(1);
        }
        while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
        out.append(exp);
        return;
    }
    // The search starts at the appended text because `out` may already hold a '.' from earlier
    // content; integral results such as "1" or "-0" get ".0".
    const std::size_t start = out.size();
    append_fixed(out, v);
    if (out.find('.', start) == std::string::npos) out += ".0";
}

template <typename F>
void append_repr_any(std::string& out, F v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // The exponent of the shortest digits decides the layout; to_chars already writes it with
    // its sign and at least two digits, as Python does.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
    int exp = 0;
    const std::size_t e = s.find('e');
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    // Zero skips the exponent test and takes the fixed layout, giving "0.0" or "-0.0".
    if (v != 0 && (exp < -4 || exp >= 16)) {
        out.append(s);
        return;
    }
    const std::size_t start = out.size();
    append_fixed(out, v);
    if (out.find('.', start) == std::string::npos) out += ".0";
}

}  // namespace

void append_short(std::string& out, float v) { append_short_any(out, v); }
void append_short(std::string& out, double v) { append_short_any(out, v); }
void append_debug(std::string& out, float v) { append_debug_any(out, v); }
void append_debug(std::string& out, double v) { append_debug_any(out, v); }
void append_repr(std::string& out, float v) { append_repr_any(out, v); }
void append_repr(std::string& out, double v) { append_repr_any(out, v); }

}  // namespace velmora::float_text
