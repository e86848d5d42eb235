#include "logging.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace velmora::log {

namespace detail {
// Until the logger is installed nothing is written.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

namespace {

std::atomic<bool> g_installed{false};
bool g_color = true;
std::shared_mutex g_level_lock;  // guards updates of the filter level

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

void append_timestamp(std::string& out) {
    using namespace std::chrono;
    auto now = system_clock::now().time_since_epoch();
    auto secs = duration_cast<seconds>(now);
    auto micros = duration_cast<microseconds>(now - secs).count();
    if (micros < 0) {
        micros += 1000000;
        secs -= seconds(1);
    }
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) {
        out += "<unknown time>";
        return;
    }
    long year = static_cast<long>(tm.tm_year) + 1900;
    char buf[64];
    int n;
    if (year > 9999) {
        n = std::snprintf(buf, sizeof buf, "+%ld", year);
    } else if (year < 0) {
        n = std::snprintf(buf, sizeof buf, "-%04ld", -year);
    } else {
        n = std::snprintf(buf, sizeof buf, "%04ld", year);
    }
    out.append(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                      tm.tm_min, tm.tm_sec, static_cast<long>(micros));
    out.append(buf, static_cast<std::size_t>(n));
}

void write_all(const std::string& line) {
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;  // a failed write loses the event
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    append_escaped(out, text, true);
    out.push_back('"');
    return out;
}

Field debug(std::string_view name, std::string_view text) { return {name, quote(text)}; }

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (level == Level::Off) return;
    thread_local std::string line;
    line.clear();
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
    for (const Field& f : fields) {
        line += ' ';
        if (g_color) {
            line += kItalic;
            line += f.name;
            line += kReset;
            line += kDim;
            line += '=';
            line += kReset;
        } else {
            line += f.name;
            line += '=';
        }
        append_escaped(line, f.value, false);
    }
    line += '\n';
    write_all(line);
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

void setup_from_env() {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return;  // first installation stays in force
    const char* no_color = std::getenv("NO_COLOR");
    g_color = !(no_color != nullptr && no_color[0] != '\0');
    const char* env = std::getenv("VELMORA_LOG");
    Level level = env == nullptr ? Level::Warn : parse_level(env);
    std::unique_lock lock(g_level_lock);
    detail::g_min_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

Level current_level() {
    std::shared_lock lock(g_level_lock);
    return static_cast<Level>(detail::g_min_level.load(std::memory_order_relaxed));
}

Level raise_level(Level requested) {
    if (!g_installed.load()) return requested;
    std::unique_lock lock(g_level_lock);
    auto cur = detail::g_min_level.load(std::memory_order_relaxed);
    auto req = static_cast<std::uint8_t>(requested);
    auto eff = req < cur ? req : cur;
    detail::g_min_level.store(eff, std::memory_order_relaxed);
    return static_cast<Level>(eff);
}

}  // namespace velmora::log
