// The logger (logging.hpp): filter, repeat limit, line format and the bounded writer.
#include "logging.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "kit/float_text.hpp"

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

using steady = std::chrono::steady_clock;

thread_local bool t_io_thread = false;

// The right to write, waited for until a deadline. (A mutex for the data, a flag for the turn:
// the timed wait of std::timed_mutex is invisible to ThreadSanitizer.)
class WriterTurn {
public:
    bool take_until(steady::time_point deadline) {
        std::unique_lock lock(m_);
        if (!free_.wait_until(lock, deadline, [this] { return !busy_; })) return false;
        busy_ = true;
        return true;
    }
    void give_back() {
        {
            std::lock_guard lock(m_);
            busy_ = false;
        }
        free_.notify_one();
    }

private:
    std::mutex m_;
    std::condition_variable free_;
    bool busy_ = false;
};

// Standard error as the writers share it. Never destroyed: threads may log while the process
// exits.
struct Stderr {
    WriterTurn turn;  // one line at a time, in order
    // Guarded by `turn`:
    int nb_fd = -1;          // a non-blocking description of what fd 2 was when it was opened
    bool nb_failed = false;  // that file cannot be opened again (a socket, no /proc): none
    dev_t dev = 0;
    ino_t ino = 0;
    bool line_open = false;  // a line was cut short: the next write ends it first
    std::string out;         // the bytes of one write
    // A write timed out and none has got through since: every writer then waits only
    // kIoWriteBound, so a thread that logs a lot is not held once per line.
    std::atomic<bool> stalled{false};
    // Lines dropped since the last report, and the most severe level among them.
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint8_t> dropped_level{0};
};
Stderr& stderr_out() {
    static Stderr* s = new Stderr();
    return *s;
}

void count_dropped(Stderr& e, Level level) {
    e.dropped.fetch_add(1, std::memory_order_relaxed);
    auto l = static_cast<std::uint8_t>(level);
    auto cur = e.dropped_level.load(std::memory_order_relaxed);
    while (cur < l && !e.dropped_level.compare_exchange_weak(cur, l, std::memory_order_relaxed)) {
    }
}

// Our own non-blocking way to the file fd 2 refers to now (reopened when fd 2 changes, as
// pytest's capture does); -1 when there is none. Writing through a description of our own
// leaves the flags of the process's fd 2 alone.
int nonblocking_fd(Stderr& e, const struct stat& st) {
    if (e.dev == st.st_dev && e.ino == st.st_ino && (e.nb_fd >= 0 || e.nb_failed)) return e.nb_fd;
    if (e.nb_fd >= 0) ::close(e.nb_fd);
    e.nb_fd = -1;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.nb_failed = true;
    if (S_ISSOCK(st.st_mode)) return -1;  // sockets take MSG_DONTWAIT instead
    int fd = ::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        return -1;
    }
    e.nb_fd = fd;
    e.nb_failed = false;
    return fd;
}

// One attempt to write without blocking; -1 with errno as write(2).
ssize_t write_some(const struct stat& st, int nb_fd, const char* p, std::size_t n) {
    if (S_ISSOCK(st.st_mode)) return ::send(STDERR_FILENO, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nb_fd >= 0) return ::write(nb_fd, p, n);
    // No description of our own: write only what a poll found room for (at most PIPE_BUF, which a
    // pipe with room takes whole).
    pollfd pfd{STDERR_FILENO, POLLOUT, 0};
    int r = ::poll(&pfd, 1, 0);
    if (r < 0) return -1;
    if (r == 0 || (pfd.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return ::write(STDERR_FILENO, p, std::min<std::size_t>(n, PIPE_BUF));
}

// Waits until fd 2 may take more or `deadline` passes; false at the deadline or on an error.
bool wait_writable(const struct stat& st, int nb_fd, steady::time_point deadline) {
    const auto left = deadline - steady::now();
    if (left <= steady::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    pollfd pfd{nb_fd >= 0 && !S_ISSOCK(st.st_mode) ? nb_fd : STDERR_FILENO, POLLOUT, 0};
    int r = ::ppoll(&pfd, 1, &ts, nullptr);
    return r > 0 && (pfd.revents & POLLOUT) != 0;
}

// Writes `data` to standard error by `deadline`; returns the number of bytes written. A regular
// file is written as a whole (it never makes a writer wait for a reader).
std::size_t write_until(Stderr& e, std::string_view data, steady::time_point deadline) {
    struct stat st {};
    if (::fstat(STDERR_FILENO, &st) != 0) return 0;
    const bool regular = S_ISREG(st.st_mode);
    const int nb_fd = regular ? -1 : nonblocking_fd(e, st);
    std::size_t done = 0;
    while (done < data.size()) {
        const char* p = data.data() + done;
        const std::size_t n = data.size() - done;
        ssize_t w = regular ? ::write(STDERR_FILENO, p, n) : write_some(st, nb_fd, p, n);
        if (w > 0) {
            done += static_cast<std::size_t>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !regular && wait_writable(st, nb_fd, deadline))
            continue;
        break;  // the deadline passed, or the file refuses the line
    }
    return done;
}

// Writes one formatted line (ending in a line break) within the calling thread's bound, followed
// by the report of dropped lines when there is one; drops and counts it otherwise.
void write_line(Level level, const std::string& line) {
    Stderr& e = stderr_out();
    const bool short_wait = t_io_thread || e.stalled.load(std::memory_order_relaxed);
    const auto deadline = steady::now() + (short_wait ? std::chrono::nanoseconds(kIoWriteBound)
                                                      : std::chrono::nanoseconds(kOtherWriteBound));
    if (!e.turn.take_until(deadline)) {
        count_dropped(e, level);
        return;
    }
    struct GiveBack {
        WriterTurn& turn;
        ~GiveBack() { turn.give_back(); }
    } give_back{e.turn};
    std::string& out = e.out;
    out.clear();
    if (e.line_open) out += '\n';
    out += line;
    const std::size_t line_end = out.size();
    const std::uint64_t dropped = e.dropped.load(std::memory_order_relaxed);
    if (dropped > 0) {
        const auto l = static_cast<Level>(e.dropped_level.load(std::memory_order_relaxed));
        const Field count = display("dropped", dropped);
        format_line(out, l, "velmora::log", "Log lines dropped: standard error did not take them in time",
                    std::span<const Field>(&count, 1), 0);
    }
    const std::size_t written = write_until(e, out, deadline);
    if (written > 0) e.line_open = out[written - 1] != '\n';
    if (written == out.size()) {
        e.stalled.store(false, std::memory_order_relaxed);
        if (dropped > 0) {
            e.dropped_level.store(0, std::memory_order_relaxed);
            e.dropped.fetch_sub(dropped, std::memory_order_relaxed);
        }
    } else {
        e.stalled.store(true, std::memory_order_relaxed);
        if (written < line_end) count_dropped(e, level);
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

namespace {

std::atomic<std::uint32_t> g_site_count{0};

// A thread's bucket for one site.
struct SiteState {
    std::int64_t next = 0;  // steady-clock nanoseconds
    std::uint64_t left_out = 0;
};

std::vector<SiteState>& thread_site_states() {
    thread_local std::vector<SiteState> states;
    return states;
}

}  // namespace

void reset_repeat_limits() noexcept { thread_site_states().clear(); }

bool Site::admit(std::uint64_t& suppressed) noexcept {
    using std::chrono::nanoseconds;
    constexpr std::int64_t interval = nanoseconds(kRepeatInterval).count();
    constexpr std::int64_t tolerance = interval * (kBurst - 1);
    std::uint32_t id = id_.load(std::memory_order_acquire);
    if (id == 0) {
        const std::uint32_t fresh = g_site_count.fetch_add(1, std::memory_order_relaxed) + 1;
        id = id_.compare_exchange_strong(id, fresh, std::memory_order_acq_rel) ? fresh : id;
    }
    std::vector<SiteState>& states = thread_site_states();
    if (states.size() < id) {
        try {
            states.resize(std::max<std::size_t>(id, g_site_count.load(std::memory_order_relaxed)));
        } catch (...) {
            return true;  // no memory for the limit: let the event through
        }
    }
    SiteState& st = states[id - 1];
    const std::int64_t now =
        std::chrono::duration_cast<nanoseconds>(steady::now().time_since_epoch()).count();
    const std::int64_t from = std::max(st.next, now);
    if (from - now > tolerance) {
        ++st.left_out;
        return false;
    }
    st.next = from + interval;
    suppressed = std::exchange(st.left_out, 0);
    return true;
}

void mark_io_thread() noexcept { t_io_thread = true; }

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

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::uint64_t suppressed) {
    if (level == Level::Off) return;
    thread_local std::string line;
    line.clear();
    format_line(line, level, target, message, fields, suppressed);
    write_line(level, line);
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
