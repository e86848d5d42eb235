// The logger's line (log_line.hpp): how an event is written as one line of text, and the texts
// the logger reads (a level word).
#include "log/log_line.hpp"

#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "kit/escape.hpp"
#include "kit/float_text.hpp"

namespace velmora::log {

namespace {

// Read by every format_line without a lock, so set_color must run before the first line is
// formatted.
bool g_color = true;

// Indexed by the level's value, Trace 0 to Error 4. Off (5) has no entry, so format_line must
// never be given Off. " INFO" and " WARN" are padded to five characters so that the columns line
// up.
const char* kLevelText[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
// Indexed the same way as kLevelText: one terminal colour escape per level.
const char* kLevelColor[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
constexpr const char* kDim = "\x1b[2m";
constexpr const char* kItalic = "\x1b[3m";
constexpr const char* kReset = "\x1b[0m";

// The calendar is worked out here rather than by gmtime_r, which takes the C library's time-zone
// lock (held by any thread in localtime or tzset): an I/O thread's line waits for no other thread.
void append_timestamp(std::string& out) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    // Flooring to days gives midnight UTC of today. Subtracting it leaves the time of day, cut to
    // microseconds for the six fraction digits.
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{floor<microseconds>(now - day)};
    const long year = static_cast<int>(date.year());
    char buf[16];
    int n;
    // Four digits cover the years 0 to 9999. A larger year gets a plus sign and all its digits; a
    // negative one gets a minus sign and at least four digits, so year -5 is written "-0005".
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
        // Fills from the right with exactly `width` digits, leading zeros included: digits(7, 2)
        // writes "07". The buffer holds six, the widest use (the microseconds).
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
    // The timestamp, the target and the colon are dim, and the level has its own colour. Each is
    // followed by a reset, so the message that follows is plain.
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
    // The message and every field value pass through escape::append, so a line break inside them
    // cannot split the event.
    escape::append(line, message, false);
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
        escape::append(line, value, false);
    };
    for (const Field& f : fields) append_field(f.name, f.value);
    // Appended last as a field of its own, for example " suppressed=3", and only when non-zero.
    if (suppressed > 0) append_field("suppressed", std::to_string(suppressed));
    line += '\n';
}

// The Field keeps `name` only as a view, so the caller's name must outlive it.
Field debug(std::string_view name, std::string_view text) { return {name, escape::quote(text)}; }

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
        std::size_t len = escape::utf8_at(text, i, cp);
        // utf8_at returns 0 for an invalid sequence. The whole text then counts as unreadable, and
        // the result is Warn.
        if (len == 0) return Level::Warn;
        chars.emplace_back(i, cp);
        i += len;
    }
    std::size_t first = 0, last = chars.size();
    while (first < last && is_unicode_space(chars[first].second)) ++first;
    while (last > first && is_unicode_space(chars[last - 1].second)) --last;
    // When every character is white space, first equals the size and the text becomes empty. For
    // example, " Debug\n" trims to "Debug", which is lowered to "debug".
    std::size_t begin = first < chars.size() ? chars[first].first : text.size();
    std::size_t end = last < chars.size() ? chars[last].first : text.size();
    text = text.substr(begin, end - begin);
    std::string lower(text);
    // Only ASCII letters are lowered, so "DEBUG" matches while any other spelling falls through to
    // Warn.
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
