// The logger's line (log_line.hpp): how an event is written as one line of text, and the texts
// the logger reads (a level word).
#include "log_line.hpp"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "kit/float_text.hpp"

namespace velmora::log {

namespace {

bool g_color = true;

const char* kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
const char* kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// Decodes one UTF-8 sequence at `s[i]`; returns its length (0 when invalid) and the code point.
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
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

void append_hex_escape(std::string& out, const char* form, unsigned value) {
    char buf[16];
    const int n = std::snprintf(buf, sizeof buf, form, value);
    out.append(buf, static_cast<std::size_t>(n));
}

// Writes `text` so that it can neither end the line nor drive the terminal: line breaks and
// other control characters become escapes (tab stays as it is outside quotes), and bytes that are not UTF-8 become "\xNN". With
// `quoted`, double quotes and backslashes are escaped too (the debug form of a text). One event
// therefore always stays one line, whatever text a peer sends.
void append_escaped(std::string& out, std::string_view text, bool quoted) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        char32_t cp = 0;
        const std::size_t len = utf8_at(text, i, cp);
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

// The calendar is worked out here rather than by gmtime_r, which takes the C library's time-zone
// lock (held by any thread in localtime or tzset): an I/O thread's line waits for no other thread.
void append_timestamp(std::string& out) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<microseconds>(now - day)};
    const long year = static_cast<int>(date.year());
    char buf[16];
    int n;
    if (year > 9999) {
        n = std::snprintf(buf, sizeof buf, "+%ld", year);
    } else if (year < 0) {
        n = std::snprintf(buf, sizeof buf, "-%04ld", -year);
    } else {
        n = std::snprintf(buf, sizeof buf, "%04ld", year);
    }
    out.append(buf, static_cast<std::size_t>(n));
    // "-MM-DDThh:mm:ss.uuuuuuZ", without a second snprintf: a flood of lines pays for each.
    auto digits = [&out](long value, int width) {
        char d[6];
        for (int k = width - 1; k >= 0; --k, value /= 10) d[k] = static_cast<char>('0' + value % 10);
        out.append(d, static_cast<std::size_t>(width));
    };
    out += '-';
    digits(static_cast<unsigned>(date.month()), 2);
    out += '-';
    digits(static_cast<unsigned>(date.day()), 2);
    out += 'T';
    digits(time.hours().count(), 2);
    out += ':';
    digits(time.minutes().count(), 2);
    out += ':';
    digits(time.seconds().count(), 2);
    out += '.';
    digits(static_cast<long>(time.subseconds().count()), 6);
    out += 'Z';
}

}  // namespace

void set_color(bool on) { g_color = on; }

void format_line(std::string& line, Level level, std::string_view target, std::string_view message,
                 std::span<const Field> fields, std::uint64_t suppressed) {
    const int li = static_cast<int>(level);
    if (g_color) {
        line += kDim;
        append_timestamp(line);
        line += kReset;
        line += ' ';
        line += kLevelColor[li];
        line += kLevelText[li];
        line += kReset;
        line += ' ';
        line += kDim;
        line += target;
        line += kReset;
        line += kDim;
        line += ':';
        line += kReset;
        line += ' ';
    } else {
        append_timestamp(line);
        line += ' ';
        line += kLevelText[li];
        line += ' ';
        line += target;
        line += ": ";
    }
    append_escaped(line, message, false);
    auto append_field = [&line](std::string_view name, std::string_view value) {
        line += ' ';
        if (g_color) {
            line += kItalic;
            line += name;
            line += kReset;
            line += kDim;
            line += '=';
            line += kReset;
        } else {
            line += name;
            line += '=';
        }
        append_escaped(line, value, false);
    };
    for (const Field& f : fields) append_field(f.name, f.value);
    if (suppressed > 0) append_field("suppressed", std::to_string(suppressed));
    line += '\n';
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

Field debug(std::string_view name, std::string_view text) { return {name, quote(text)}; }

std::string float_repr(float value) {
    std::string out;
    float_text::append_repr(out, value);
    return out;
}

std::string float_repr(double value) {
    std::string out;
    float_text::append_repr(out, value);
    return out;
}

namespace {

// The Unicode White_Space characters.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

Level parse_level(std::string_view text) {
    // Text that is not valid UTF-8 gives the default; otherwise trim Unicode white space.
    std::vector<std::pair<std::size_t, char32_t>> chars;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        std::size_t len = utf8_at(text, i, cp);
        if (len == 0) return Level::Warn;
        chars.emplace_back(i, cp);
        i += len;
    }
    std::size_t first = 0, last = chars.size();
    while (first < last && is_unicode_space(chars[first].second)) ++first;
    while (last > first && is_unicode_space(chars[last - 1].second)) --last;
    std::size_t begin = first < chars.size() ? chars[first].first : text.size();
    std::size_t end = last < chars.size() ? chars[last].first : text.size();
    text = text.substr(begin, end - begin);
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
    return Level::Warn;
}

}  // namespace velmora::log
