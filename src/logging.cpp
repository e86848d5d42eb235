// The logger (logging.hpp): filter, repeat limit, line format, and the queue and thread that
// write the lines to standard error.
#include "logging.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kit/float_text.hpp"
#include "kit/notifier.hpp"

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

// Initial-exec: static TLS, which a thread reads without calling into the dynamic loader (whose
// lock a thread loading a library holds).
[[gnu::tls_model("initial-exec")]] thread_local bool t_io_thread = false;
// The marked I/O thread's ring (mark_io_thread); none once it has ended, or when none could be made.
[[gnu::tls_model("initial-exec")]] thread_local IoLines* t_io_lines = nullptr;
std::atomic<WaitHook> g_wait_hook{nullptr};
// Standard error was closed at start-up: nothing is formatted or written.
std::atomic<bool> g_nowhere{false};
// A thread's wait for its line to be written timed out and no write has got through since: a
// thread other than an I/O thread then waits kStalledWriteWait, so that one that logs a lot is not
// held kWriteWait once per line.
std::atomic<bool> g_stalled{false};

// Why lines were dropped: each reason has its own count and its own report line.
enum Loss : std::size_t { kNotTaken = 0, kClosed = 1, kLossKinds = 2 };
constexpr const char* kLossMessage[kLossKinds] = {
    "Log lines dropped: standard error did not take them in time",
    "Log lines dropped: standard error was closed",
};

// A line in a ring: its length (4 bytes, native order), its level (1 byte), then its bytes.
constexpr std::size_t kRecordHead = 5;

// Rings of kQueueBytes bytes; a position is taken modulo the size.
void ring_put(char* ring, std::size_t at, const char* p, std::size_t n) {
    at %= kQueueBytes;
    const std::size_t first = std::min(n, kQueueBytes - at);
    std::memcpy(ring + at, p, first);
    std::memcpy(ring, p + first, n - first);
}

void ring_get(const char* ring, std::size_t at, char* out, std::size_t n) {
    at %= kQueueBytes;
    const std::size_t first = std::min(n, kQueueBytes - at);
    std::memcpy(out, ring + at, first);
    std::memcpy(out + first, ring, n - first);
}

void put_record(char* ring, std::size_t at, std::uint8_t level, std::string_view line) {
    char head[kRecordHead];
    const auto len = static_cast<std::uint32_t>(line.size());
    std::memcpy(head, &len, sizeof len);
    head[4] = static_cast<char>(level);
    ring_put(ring, at, head, kRecordHead);
    ring_put(ring, at + kRecordHead, line.data(), line.size());
}

// The length of the line whose record starts at `at`; `level` is set to its level.
std::uint32_t record_at(const char* ring, std::size_t at, std::uint8_t& level) {
    char head[kRecordHead];
    ring_get(ring, at, head, kRecordHead);
    std::uint32_t len = 0;
    std::memcpy(&len, head, sizeof len);
    level = static_cast<std::uint8_t>(head[4]);
    return len;
}

}  // namespace

// One I/O thread's lines on their way to the queue: a ring with one producer, the I/O thread,
// which never waits, and one consumer at a time, a thread that holds the queue's lock (gather).
// Positions count bytes from the ring's start and only grow. A ring outlives its thread: the next
// I/O thread started takes it over, its lines after those still in it.
struct IoLines {
    std::atomic<std::size_t> end{0};    // the end of the lines put (the I/O thread's)
    std::atomic<std::size_t> taken{0};  // the end of those moved into the queue
    std::atomic<bool> in_use{false};    // a running I/O thread puts its lines here
    char ring[kQueueBytes];

    // On the I/O thread: false when the ring has no room for the line.
    bool put(std::uint8_t level, std::string_view line) noexcept {
        const std::size_t at = end.load(std::memory_order_relaxed);
        if (kRecordHead + line.size() > kQueueBytes - (at - taken.load(std::memory_order_acquire))) return false;
        put_record(ring, at, level, line);
        // Sequentially consistent with the writer's look at its state (hand_over, writer_done).
        end.store(at + kRecordHead + line.size(), std::memory_order_seq_cst);
        return true;
    }
};

namespace {

// Lines I/O threads dropped, not yet counted in the queue: (count << 8) | the most severe level.
std::atomic<std::uint64_t> g_io_lost{0};

// The writer thread's state; it alone decides who starts or wakes the writer. Changed only under
// the queue's lock:
//   None -> Running     an I/O thread's starter, or a thread that queues its own line, finds no
//                       writer and starts one (claim_writer)
//   Running -> Asleep   the writer finds no line waiting and waits for work
//   Asleep -> Running   a thread queued a line: it wakes the writer (claim_writer); or the writer
//                       woke and found lines
//   Asleep -> None      no line waits and no I/O thread runs: the writer ends
//   Running -> None     the thread that claimed the start could not start one
// A line queued while the writer runs needs nothing more: the writer looks at the queue again,
// under the lock, before it sleeps. An I/O thread reads the state without the lock: it wakes a
// writer that is Asleep after it has put its line (hand_over).
enum class Writer : std::uint8_t { None, Running, Asleep };

// The lines waiting for standard error, in one ring of bytes, and the lock on fd 2. Never
// destroyed: threads may log while the process exits.
struct Queue {
    std::mutex m;  // held only to look at or change what is below (and across a fork)
    // Set while a thread writes to fd 2, the writer or one writing its own line: the one lock that
    // keeps lines whole. A thread writes its own line only when none waits, so a line never
    // overtakes one queued before it.
    bool writing = false;
    // The writer sleeps on it: whoever has work for it (a line, fd 2 let go, an I/O thread's end)
    // wakes it (wake_writer). No lock is taken to wake it.
    Notifier wake;
    std::condition_variable written;  // queued lines were written or dropped
    std::unique_ptr<char[]> ring{new char[kQueueBytes]};
    std::size_t head = 0;  // where the oldest line starts
    std::size_t used = 0;
    std::uint64_t queued = 0;    // lines queued so far
    std::uint64_t finished = 0;  // lines of those written or dropped; the rest are in the ring
    std::atomic<Writer> writer{Writer::None};
    // I/O threads running (or being started): the writer stays. Lowered without the lock.
    std::atomic<unsigned> io_threads{0};
    std::vector<IoLines*> io_lines;  // every I/O thread's ring so far, never freed
    bool cut = false;                // a write gave up within a line: the next starts a new one
    std::uint64_t lost[kLossKinds] = {};       // lines dropped since the last report
    std::uint8_t lost_level[kLossKinds] = {};  // the most severe level among them
};
Queue& queue() {
    static Queue* q = new Queue();
    return *q;
}

void wake_writer(Queue& q) { q.wake.notify_one(); }

// With the queue's lock, once `woken` was read under it: waits until someone wakes the writer.
void wait_for_wake(Queue& q, std::unique_lock<std::mutex>& lock, std::uint32_t woken) {
    lock.unlock();
    (void)q.wake.wait_until(woken, steady::time_point::max());
    lock.lock();
}

void count_lost(Queue& q, Loss why, std::uint8_t level, std::uint64_t lines) {
    q.lost[why] += lines;
    q.lost_level[why] = std::max(q.lost_level[why], level);
}

// On an I/O thread, for a line its ring had no room for.
void count_io_lost(std::uint8_t level) {
    std::uint64_t was = g_io_lost.load(std::memory_order_relaxed);
    while (!g_io_lost.compare_exchange_weak(was, ((was >> 8) + 1) << 8 | std::max<std::uint64_t>(was & 0xFF, level),
                                            std::memory_order_relaxed)) {
    }
}

bool has_room(const Queue& q, std::size_t n) { return kRecordHead + n <= kQueueBytes - q.used; }

// Queues a line after those waiting or, `first`, before them (the rest of a line that is partly out).
void put_line(Queue& q, std::uint8_t level, std::string_view line, bool first = false) {
    const std::size_t at = first ? q.head + kQueueBytes - kRecordHead - line.size() : q.head + q.used;
    put_record(q.ring.get(), at, level, line);
    if (first) q.head = at % kQueueBytes;
    q.used += kRecordHead + line.size();
    ++q.queued;
}

// Under the queue's lock: moves the lines the I/O threads have put in their rings into the queue,
// each thread's in its order, as far as the queue has room, and counts the lines they dropped.
// Every line an I/O thread put before the caller took the lock is then queued, unless the queue
// had no room for it: false then (a line of the caller's would overtake it).
bool gather(Queue& q) {
    bool all = true;
    for (IoLines* io : q.io_lines) {
        std::size_t from = io->taken.load(std::memory_order_relaxed);
        const std::size_t end = io->end.load(std::memory_order_seq_cst);
        while (from < end) {
            std::uint8_t level = 0;
            const std::uint32_t len = record_at(io->ring, from, level);
            if (!has_room(q, len)) {
                all = false;
                break;
            }
            const std::size_t at = q.head + q.used;
            for (std::size_t done = 0; done < kRecordHead + len;) {  // ring to ring, in pieces
                const std::size_t src = (from + done) % kQueueBytes, dst = (at + done) % kQueueBytes;
                const std::size_t n = std::min({kRecordHead + len - done, kQueueBytes - src, kQueueBytes - dst});
                std::memcpy(q.ring.get() + dst, io->ring + src, n);
                done += n;
            }
            q.used += kRecordHead + len;
            ++q.queued;
            from += kRecordHead + len;
        }
        io->taken.store(from, std::memory_order_release);
    }
    if (g_io_lost.load(std::memory_order_relaxed) != 0) {
        const std::uint64_t lost = g_io_lost.exchange(0, std::memory_order_relaxed);
        count_lost(q, kNotTaken, static_cast<std::uint8_t>(lost & 0xFF), lost >> 8);
    }
    return all;
}

// Under the queue's lock: moves the oldest whole lines out of the ring into `batch` while they fit
// one write of PIPE_BUF bytes (a longer line goes alone). Returns how many; `worst` is raised to
// the most severe level among them.
std::uint64_t take_lines(Queue& q, std::string& batch, std::uint8_t& worst) {
    std::uint64_t lines = 0;
    while (q.used > 0 && batch.size() <= PIPE_BUF) {
        std::uint8_t level = 0;
        const std::uint32_t len = record_at(q.ring.get(), q.head, level);
        if (lines > 0 && batch.size() + len > PIPE_BUF) break;
        const std::size_t at = batch.size();
        batch.resize(at + len);
        ring_get(q.ring.get(), q.head + kRecordHead, batch.data() + at, len);
        q.head = (q.head + kRecordHead + len) % kQueueBytes;
        q.used -= kRecordHead + len;
        ++lines;
        worst = std::max(worst, level);
    }
    return lines;
}

enum class Outcome { Written, Closed, Failed, Late };

// How long the writer waits for room before it looks at fd 2 again (the program may have pointed
// it elsewhere meanwhile).
constexpr int kRoomPollMs = 100;

// Whether the no-wait form of a write (pwritev2 with RWF_NOWAIT) works on fd 2: a write into
// room then needs no poll first. Off for good once a file refuses it (an older system, a terminal).
std::atomic<bool> g_try_nowait{true};

// Writes `data` to the file fd 2 refers to at each write, in writes of at most PIPE_BUF bytes
// (a pipe takes each at once, never mixed with the program's own writes). A write that would
// block waits for room with poll first, so that write(2) does not block (unless the program's own
// writes fill the file between the two) on a blocking file or a non-blocking one alike, whose mode
// stays as it is. Without a deadline (the writer) it waits as long as the file takes; with one it
// gives up then (Late; `done` says how much went out).
Outcome write_whole(std::string_view data, const steady::time_point* deadline, std::size_t& done) {
    done = 0;
    while (done < data.size()) {
        const char* piece = data.data() + done;
        const std::size_t n = std::min<std::size_t>(data.size() - done, PIPE_BUF);
        ssize_t w = -1;
        errno = EAGAIN;
        if (g_try_nowait.load(std::memory_order_relaxed)) {
            iovec io{const_cast<char*>(piece), n};
            w = ::pwritev2(STDERR_FILENO, &io, 1, -1, RWF_NOWAIT);
            if (w < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) {
                g_try_nowait.store(false, std::memory_order_relaxed);
                errno = EAGAIN;
            }
        }
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int wait_ms = kRoomPollMs;
            if (deadline != nullptr) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
                wait_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
            }
            pollfd pfd{STDERR_FILENO, POLLOUT, 0};
            const int r = ::poll(&pfd, 1, wait_ms);
            if (r == 0 && deadline != nullptr) return Outcome::Late;
            if (r == 0 || (r < 0 && errno == EINTR)) continue;
            if (r < 0 || (pfd.revents & POLLNVAL) != 0) return r < 0 ? Outcome::Failed : Outcome::Closed;
            if ((pfd.revents & POLLOUT) == 0) return Outcome::Failed;  // an error or a hang-up
            w = ::write(STDERR_FILENO, piece, n);
        }
        if (w > 0) done += static_cast<std::size_t>(w);
        else if (w < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        // EBADF also comes from a descriptor open for reading only: closed is when fd 2 is not open.
        else if (w < 0 && errno == EBADF && ::fcntl(STDERR_FILENO, F_GETFD) == -1) return Outcome::Closed;
        else return Outcome::Failed;
    }
    return Outcome::Written;
}

// Appends the report of each reason for which lines were dropped, and clears its count into
// `reported` (to be added back if the report does not get through).
void take_reports(Queue& q, std::string& out, std::uint64_t (&reported)[kLossKinds],
                  std::uint8_t (&levels)[kLossKinds]) {
    for (std::size_t k = 0; k < kLossKinds; ++k) {
        reported[k] = std::exchange(q.lost[k], 0);
        levels[k] = std::exchange(q.lost_level[k], 0);
        if (reported[k] == 0) continue;
        const Field count = display("dropped", reported[k]);
        format_line(out, static_cast<Level>(levels[k]), "velmora::log", kLossMessage[k],
                    std::span<const Field>(&count, 1), 0);
    }
}

// Only the writer waits for fd 2: any other thread takes it only when it is free.
void let_go_fd2(Queue& q) {
    q.writing = false;
    if (q.writer.load() == Writer::Running) wake_writer(q);
}

// With fd 2 taken and the queue's lock in `lock` (let go while it writes): writes `data` (`lines`
// lines, `worst` their most severe level) within `deadline` when there is one, then, when no line
// is left queued, the reports of lines dropped before. What is not out by the deadline waits,
// first, in the queue when it has room (true); what else does not get through is dropped and
// counted, and a line given up part-way is left cut: the next write starts a new line.
bool write_out(Queue& q, std::unique_lock<std::mutex>& lock, std::string_view data, std::uint64_t lines,
               std::uint8_t worst, const steady::time_point* deadline) {
    bool cut = q.cut;
    lock.unlock();
    std::size_t done = 0;
    Outcome out = cut ? write_whole("\n", deadline, done) : Outcome::Written;
    if (out == Outcome::Written) {
        cut = false;
        out = write_whole(data, deadline, done);
    }
    lock.lock();
    q.cut = cut;
    if (out == Outcome::Late && done < data.size() && has_room(q, data.size() - done)) {
        put_line(q, worst, data.substr(done), true);
        return true;
    }
    if (out != Outcome::Written) {
        q.cut = cut || done > 0;
        count_lost(q, out == Outcome::Closed ? kClosed : kNotTaken, worst, lines);
        return false;
    }
    g_stalled.store(false, std::memory_order_relaxed);
    std::uint64_t reported[kLossKinds] = {};
    std::uint8_t levels[kLossKinds] = {};
    std::string report;
    gather(q);
    if (q.used == 0) take_reports(q, report, reported, levels);
    if (report.empty()) return false;
    lock.unlock();
    const bool through = write_whole(report, deadline, done) == Outcome::Written;
    lock.lock();
    q.cut = !through && done > 0;
    for (std::size_t k = 0; k < kLossKinds && !through; ++k)
        if (reported[k] > 0) count_lost(q, static_cast<Loss>(k), levels[k], reported[k]);
    return false;
}

// With no line queued: the writer sleeps (Writer::Asleep) until a line waits (false), or ends
// once no I/O thread runs (true). Ending is decided under the queue's lock with no line waiting,
// in the queue or in an I/O thread's ring.
bool writer_done(Queue& q, std::unique_lock<std::mutex>& lock) {
    for (;;) {
        // Asleep before the rings are looked at: an I/O thread that puts a line after the look
        // finds the writer Asleep and wakes it.
        q.writer.store(Writer::Asleep);
        const std::uint32_t woken = q.wake.ticket();
        // Read before the rings too: an I/O thread puts its last line before it ends.
        const bool no_io_thread = q.io_threads.load() == 0;
        gather(q);
        if (q.used > 0) {
            q.writer.store(Writer::Running);
            return false;
        }
        if (no_io_thread) {
            q.writer.store(Writer::None);
            return true;
        }
        wait_for_wake(q, lock, woken);
    }
}

// The writer thread: writes the queued lines, and those the I/O threads hand over, as long as
// standard error takes to take them; ends when writer_done says so.
void* writer_main(void*) {
    Queue& q = queue();
    std::string batch;
    batch.reserve(kQueueBytes);
    std::unique_lock lock(q.m);
    for (;;) {
        if (q.used == 0 && writer_done(q, lock)) return nullptr;
        while (q.writing) wait_for_wake(q, lock, q.wake.ticket());
        q.writing = true;
        // Every line taken out of the ring is finished before fd 2 is let go: the rest are there.
        for (gather(q); q.used > 0; gather(q)) {
            batch.clear();
            std::uint8_t worst = 0;
            const std::uint64_t lines = take_lines(q, batch, worst);
            write_out(q, lock, batch, lines, worst, nullptr);
            q.finished += lines;
            q.written.notify_all();
        }
        let_go_fd2(q);
    }
}

// The processors the process had when the logger was installed: the writer's, whichever thread
// starts it (an I/O thread's starter may run pinned to a real-time processor).
cpu_set_t g_process_cpus;
bool g_process_cpus_known = false;

// Starts the writer thread with normal scheduling on the process's processors, with every
// asynchronous signal blocked (so that the interpreter's signal handlers run on its own threads).
// False when no thread can be started.
bool start_writer_thread() {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    sched_param normal{};
    normal.sched_priority = 0;
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &normal);
    const bool pinned = g_process_cpus_known &&
                        pthread_attr_setaffinity_np(&attr, sizeof g_process_cpus, &g_process_cpus) == 0;
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, writer_main, nullptr);
    if (rc == EINVAL && pinned) {
        // None of those processors is the process's any more: the system's choice then.
        cpu_set_t any;
        CPU_ZERO(&any);
        for (int c = 0; c < CPU_SETSIZE; ++c) CPU_SET(c, &any);
        pthread_attr_setaffinity_np(&attr, sizeof any, &any);
        rc = pthread_create(&thread, &attr, writer_main, nullptr);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    // Named here, so that it has its name once its starter goes on; detached only then, as it
    // may have ended already.
    pthread_setname_np(thread, "velmora-log");
    pthread_detach(thread);
    return true;
}

// What a thread does for the writer once it has let go of the queue's lock.
enum class Nudge { Nothing, Wake, Start };

// Under the queue's lock, after a line was queued or as an I/O thread is about to start: the
// writer is made Running.
Nudge claim_writer(Queue& q) {
    const Writer was = q.writer.load();
    if (was == Writer::Running) return Nudge::Nothing;
    q.writer.store(Writer::Running);
    return was == Writer::Asleep ? Nudge::Wake : Nudge::Start;
}

// Outside the lock, after claim_writer. A start that fails gives the claim back; the lines stay
// queued until the next line that is queued starts one.
void nudge(Queue& q, Nudge n) {
    if (n == Nudge::Wake) wake_writer(q);
    if (n != Nudge::Start || start_writer_thread()) return;
    std::lock_guard lock(q.m);
    q.writer.store(Writer::None);
}

// An I/O thread's line: put in its ring, or dropped and counted when the ring has no room, then
// the writer is woken if it sleeps. No lock: another thread that holds the queue's lock, and is
// kept off the processor, holds up nothing here. It never starts the writer (its starter did:
// io_thread_starting).
void hand_over(Level level, std::string_view line) {
    const auto lv = static_cast<std::uint8_t>(level);
    if (t_io_lines == nullptr || !t_io_lines->put(lv, line)) {
        count_io_lost(lv);
        return;
    }
    Queue& q = queue();
    if (q.writer.load() == Writer::Asleep) wake_writer(q);
}

struct OwnLine {
    Level level;
    std::string_view line;
};

// Any other thread's line (run through the wait hook). When no line waits and fd 2 is free the
// thread writes it itself, at once if standard error takes it. Otherwise the line, or its rest,
// waits in the queue (dropped and counted when there is no room), and the thread waits for the
// writer to write it, within one bound; a line not out by then stays queued.
void write_own_line(void* context) {
    const auto& own = *static_cast<const OwnLine*>(context);
    const auto level = static_cast<std::uint8_t>(own.level);
    Queue& q = queue();
    const auto now = steady::now();
    const auto deadline = now + (g_stalled.load(std::memory_order_relaxed) ? kStalledWriteWait : kWriteWait);
    std::unique_lock lock(q.m);
    // The lines I/O threads put before go first; one the queue had no room for leaves none here.
    const bool behind_all = gather(q);
    std::uint64_t mine = q.queued + 1;
    if (q.used == 0 && !q.writing) {
        q.writing = true;
        const bool queued = write_out(q, lock, own.line, 1, level, &now);
        let_go_fd2(q);
        if (!queued) return;
        mine = q.finished + 1;  // first in the queue
    } else if (behind_all && has_room(q, own.line.size())) {
        put_line(q, level, own.line);
    } else {
        count_lost(q, kNotTaken, level, 1);
        return;
    }
    const Nudge n = claim_writer(q);
    lock.unlock();
    nudge(q, n);
    lock.lock();
    if (!q.written.wait_until(lock, deadline, [&q, mine] { return q.finished >= mine; }))
        g_stalled.store(true, std::memory_order_relaxed);
}

// Fork: the queue's lock is taken across it, so that no other thread holds it mid-copy in the
// child. The child has no writer thread and no I/O thread, and the lines queued or in the I/O
// threads' rings are the parent's to write: it starts empty, with fd 2 free, every ring free and a
// condition variable of its own (a thread of the parent's that wrote, or waited, does not exist in
// the child).
void before_fork() { queue().m.lock(); }
void after_fork_in_parent() { queue().m.unlock(); }
void after_fork_in_child() {
    Queue& q = queue();
    new (&q.written) std::condition_variable();
    q.head = 0;
    q.used = 0;
    q.queued = 0;
    q.finished = 0;
    q.writer.store(Writer::None);
    q.io_threads.store(0);
    for (IoLines* io : q.io_lines) {
        io->taken.store(io->end.load());
        io->in_use.store(false);
    }
    g_io_lost.store(0);
    q.writing = false;
    q.cut = false;
    g_stalled.store(false, std::memory_order_relaxed);
    for (std::size_t k = 0; k < kLossKinds; ++k) {
        q.lost[k] = 0;
        q.lost_level[k] = 0;
    }
    q.m.unlock();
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

// What a thread keeps for logging: its line buffer and its repeat-limit buckets. Held through a
// pthread key rather than a C++ thread_local, so that it is freed by the thread itself as it ends
// (the key's destructor) and the thread's TLS block, which the C library frees later, holds
// nothing that is destroyed at thread exit.
struct ThreadLog {
    std::string line;
    std::vector<SiteState> states;
};

pthread_key_t g_thread_log_key;
[[maybe_unused]] const int g_thread_log_key_made =
    pthread_key_create(&g_thread_log_key, [](void* p) { delete static_cast<ThreadLog*>(p); });

// The calling thread's state, made on its first use; nullptr when there is no memory for it.
ThreadLog* thread_log() noexcept {
    if (auto* t = static_cast<ThreadLog*>(pthread_getspecific(g_thread_log_key))) return t;
    auto* t = new (std::nothrow) ThreadLog();
    if (t != nullptr && pthread_setspecific(g_thread_log_key, t) != 0) {
        delete t;
        return nullptr;
    }
    return t;
}

}  // namespace

void reset_repeat_limits() noexcept {
    if (ThreadLog* t = thread_log()) t->states.clear();
}

bool Site::admit(std::uint64_t& suppressed) noexcept {
    using std::chrono::nanoseconds;
    constexpr std::int64_t interval = nanoseconds(kRepeatInterval).count();
    constexpr std::int64_t tolerance = interval * (kBurst - 1);
    std::uint32_t id = id_.load(std::memory_order_acquire);
    if (id == 0) {
        const std::uint32_t fresh = g_site_count.fetch_add(1, std::memory_order_relaxed) + 1;
        id = id_.compare_exchange_strong(id, fresh, std::memory_order_acq_rel) ? fresh : id;
    }
    ThreadLog* log = thread_log();
    if (log == nullptr) return true;  // no memory for the limit: let the event through
    std::vector<SiteState>& states = log->states;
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

// Repeat-limit slots an I/O thread holds from its start: more than the module has sites.
constexpr std::size_t kIoSiteSlots = 512;

void mark_io_thread(IoLines* lines) noexcept {
    t_io_thread = true;
    t_io_lines = lines;
    ThreadLog* log = thread_log();
    if (log == nullptr) return;
    try {
        log->line.reserve(kIoLineReserve);
        log->states.resize(std::max<std::size_t>(kIoSiteSlots, g_site_count.load(std::memory_order_relaxed)));
    } catch (...) {
        // No memory now: the first lines allocate as on any other thread.
    }
}

IoLines* io_thread_starting() noexcept {
    Queue& q = queue();
    Nudge n = Nudge::Nothing;
    IoLines* lines = nullptr;
    {
        std::lock_guard lock(q.m);
        q.io_threads.fetch_add(1);
        if (!g_nowhere.load(std::memory_order_relaxed)) {  // else nothing to write, ever
            // A ring no running thread uses (what is still in it goes out first), or a new one.
            for (IoLines* io : q.io_lines) {
                if (!io->in_use.load(std::memory_order_acquire)) {
                    lines = io;
                    break;
                }
            }
            if (lines == nullptr && (lines = new (std::nothrow) IoLines) != nullptr) {
                try {
                    q.io_lines.push_back(lines);
                } catch (...) {
                    delete lines;
                    lines = nullptr;
                }
            }
            if (lines != nullptr) lines->in_use.store(true, std::memory_order_relaxed);
            n = claim_writer(q);
        }
    }
    nudge(q, n);
    return lines;
}

void io_thread_ended(IoLines* lines) noexcept {
    // A line the thread logged after this (none is expected) is dropped and counted: the ring may
    // be another thread's by then.
    if (lines != nullptr && t_io_lines == lines) t_io_lines = nullptr;
    if (lines != nullptr) lines->in_use.store(false, std::memory_order_release);
    Queue& q = queue();
    q.io_threads.fetch_sub(1);
    if (q.writer.load() == Writer::Asleep) wake_writer(q);  // with nothing to write it may end now
}

void set_wait_hook(WaitHook hook) noexcept { g_wait_hook.store(hook, std::memory_order_release); }

bool wait_written(steady::time_point deadline) {
    Queue& q = queue();
    std::unique_lock lock(q.m);
    // The lines I/O threads have put in their rings so far count too: they are queued in turn.
    std::vector<std::size_t> ends;
    ends.reserve(q.io_lines.size());
    for (IoLines* io : q.io_lines) ends.push_back(io->end.load());
    const auto handed_over = [&q, &ends] {
        gather(q);
        for (std::size_t k = 0; k < ends.size(); ++k)
            if (q.io_lines[k]->taken.load(std::memory_order_relaxed) < ends[k]) return false;
        return true;
    };
    if (!q.written.wait_until(lock, deadline, handed_over)) return false;
    const std::uint64_t last = q.queued;
    if (!q.written.wait_until(lock, deadline, [&q, last] { return q.finished >= last; })) return false;
    // Counts no line has reported; with fd 2 taken, its holder reports them after its write.
    if (q.lost[kNotTaken] + q.lost[kClosed] > 0 && !q.writing) {
        q.writing = true;
        write_out(q, lock, {}, 0, 0, &deadline);
        let_go_fd2(q);
    }
    return true;
}

void hold_queue_lock(std::chrono::nanoseconds span) {
    auto held = std::make_shared<std::promise<void>>();
    std::future<void> taken = held->get_future();
    std::thread([held, span] {
        std::lock_guard lock(queue().m);
        held->set_value();
        std::this_thread::sleep_for(span);
    }).detach();
    taken.wait();
}

void drain_at_exit() noexcept {
    // The end of the interpreter's finalization and exit() share the one bound.
    static const steady::time_point deadline = steady::now() + kWriteWait;
    try {
        (void)wait_written(deadline);
    } catch (...) {
        // No memory to wait with: the lines still queued stay so.
    }
}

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
    if (level == Level::Off || g_nowhere.load(std::memory_order_relaxed)) return;
    std::string spare;  // only when the thread's own buffer could not be made
    ThreadLog* log = thread_log();
    std::string& line = log != nullptr ? log->line : spare;
    line.clear();
    format_line(line, level, target, message, fields, suppressed);
    if (t_io_thread) {
        hand_over(level, line);
        return;
    }
    OwnLine own{level, line};
    if (WaitHook hook = g_wait_hook.load(std::memory_order_acquire)) hook(&write_own_line, &own);
    else write_own_line(&own);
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

void setup_from_env(bool stderr_closed) {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return;  // first installation stays in force
    // Closed at start-up: nothing is written for the life of the process, as the host does;
    // whatever the program opens later may take the number.
    if (stderr_closed || ::fcntl(STDERR_FILENO, F_GETFD) == -1) g_nowhere.store(true, std::memory_order_relaxed);
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    std::atexit([] { drain_at_exit(); });
    g_process_cpus_known = sched_getaffinity(0, sizeof g_process_cpus, &g_process_cpus) == 0;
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
