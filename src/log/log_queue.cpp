// The logger's queue (log_queue.hpp): the I/O threads' rings, the queue of lines waiting for
// standard error, the lock on fd 2 and the thread that writes them.
#include "log/log_queue.hpp"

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
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "kit/notifier.hpp"
#include "log/log_line.hpp"

namespace velmora::log {

namespace {

using steady = std::chrono::steady_clock;

// Initial-exec: static TLS, which a thread reads without calling into the dynamic loader (whose
// lock a thread loading a library holds).
[[gnu::tls_model("initial-exec")]] thread_local bool t_io_thread = false;
// The marked I/O thread's ring (use_ring); none once it has ended, or when none could be made.
[[gnu::tls_model("initial-exec")]] thread_local LineRing* t_ring = nullptr;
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

// A line in a ring: this head (native order), then its bytes.
struct RecordHead {
    std::uint32_t len = 0;
    std::uint8_t level = 0;
    // Where the line comes among every I/O thread's lines (LineRing::put); the queue, which keeps
    // its lines in their order, does not read it.
    std::uint64_t number = 0;
};
constexpr std::size_t kRecordHead = sizeof(RecordHead);

// Rings of kQueueBytes bytes; a position is taken modulo the size.
void ring_put(char* ring, std::size_t at, const void* p, std::size_t n) {
    at %= kQueueBytes;
    const std::size_t first = std::min(n, kQueueBytes - at);
    std::memcpy(ring + at, p, first);
    std::memcpy(ring, static_cast<const char*>(p) + first, n - first);
}

void ring_get(const char* ring, std::size_t at, void* out, std::size_t n) {
    at %= kQueueBytes;
    const std::size_t first = std::min(n, kQueueBytes - at);
    std::memcpy(out, ring + at, first);
    std::memcpy(static_cast<char*>(out) + first, ring, n - first);
}

RecordHead head_at(const char* ring, std::size_t at) {
    RecordHead head;
    ring_get(ring, at, &head, kRecordHead);
    return head;
}

// The number the next line an I/O thread puts takes: the I/O threads' lines are queued in the
// order of these numbers, whichever ring holds them.
std::atomic<std::uint64_t> g_line_number{0};

}  // namespace

// One I/O thread's lines on their way to the queue: a ring with one producer, the I/O thread,
// which never waits, and one consumer at a time, a thread that holds the queue's lock (gather).
// Positions count bytes from the ring's start and only grow. A ring outlives its thread: the next
// I/O thread started takes it over, its lines after those still in it.
struct LineRing {
    std::atomic<std::size_t> end{0};    // the end of the lines put (the I/O thread's)
    std::atomic<std::size_t> taken{0};  // the end of those moved into the queue
    std::atomic<bool> in_use{false};    // a running I/O thread puts its lines here
    char ring[kQueueBytes];

    // On the I/O thread: false when the ring has no room for the line. The line takes its number
    // once its bytes are in, as it is put: one atomic add, no lock.
    bool put(std::uint8_t level, std::string_view line) noexcept {
        const std::size_t at = end.load(std::memory_order_relaxed);
        if (kRecordHead + line.size() > kQueueBytes - (at - taken.load(std::memory_order_acquire))) return false;
        ring_put(ring, at + kRecordHead, line.data(), line.size());
        const RecordHead head{static_cast<std::uint32_t>(line.size()), level, g_line_number.fetch_add(1)};
        ring_put(ring, at, &head, kRecordHead);
        // Sequentially consistent with the writer's look at its state (put_in_ring, writer_done)
        // and with gather's look at the next number.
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
// writer that is Asleep after it has put its line (put_in_ring).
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
    std::vector<LineRing*> rings;  // every I/O thread's ring so far, never freed
    bool cut = false;              // a write gave up within a line: the next starts a new one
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
    const RecordHead head{static_cast<std::uint32_t>(line.size()), level};
    ring_put(q.ring.get(), at, &head, kRecordHead);
    ring_put(q.ring.get(), at + kRecordHead, line.data(), line.size());
    if (first) q.head = at % kQueueBytes;
    q.used += kRecordHead + line.size();
    ++q.queued;
}

// Under the queue's lock: moves the lines the I/O threads have put in their rings into the queue,
// in the order they were put across the rings (by their numbers), as far as the queue has room,
// and counts the lines they dropped. Every line an I/O thread put before the caller took the lock
// is then queued, unless the queue had no room for it: false then (a line of the caller's would
// overtake it). A line numbered after the look began is left for the next gather, so that a line
// put before it, in a ring looked at earlier, never comes after it.
bool gather(Queue& q) {
    const std::uint64_t unseen = g_line_number.load();
    bool all = true;
    for (;;) {
        LineRing* next = nullptr;
        RecordHead oldest{0, 0, unseen};
        for (LineRing* r : q.rings) {
            const std::size_t from = r->taken.load(std::memory_order_relaxed);
            if (from == r->end.load(std::memory_order_seq_cst)) continue;
            const RecordHead head = head_at(r->ring, from);
            if (head.number < oldest.number) {
                next = r;
                oldest = head;
            }
        }
        if (next == nullptr) break;
        if (!has_room(q, oldest.len)) {
            all = false;
            break;
        }
        const std::size_t from = next->taken.load(std::memory_order_relaxed), at = q.head + q.used;
        for (std::size_t done = 0; done < kRecordHead + oldest.len;) {  // ring to ring, in pieces
            const std::size_t src = (from + done) % kQueueBytes, dst = (at + done) % kQueueBytes;
            const std::size_t n = std::min({kRecordHead + oldest.len - done, kQueueBytes - src, kQueueBytes - dst});
            std::memcpy(q.ring.get() + dst, next->ring + src, n);
            done += n;
        }
        q.used += kRecordHead + oldest.len;
        ++q.queued;
        next->taken.store(from + kRecordHead + oldest.len, std::memory_order_release);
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
        const RecordHead head = head_at(q.ring.get(), q.head);
        if (lines > 0 && batch.size() + head.len > PIPE_BUF) break;
        const std::size_t at = batch.size();
        batch.resize(at + head.len);
        ring_get(q.ring.get(), q.head + kRecordHead, batch.data() + at, head.len);
        q.head = (q.head + kRecordHead + head.len) % kQueueBytes;
        q.used -= kRecordHead + head.len;
        ++lines;
        worst = std::max(worst, head.level);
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
void put_in_ring(Level level, std::string_view line) {
    const auto lv = static_cast<std::uint8_t>(level);
    if (t_ring == nullptr || !t_ring->put(lv, line)) {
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
    for (LineRing* r : q.rings) {
        r->taken.store(r->end.load());
        r->in_use.store(false);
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

void install_queue(bool stderr_closed) {
    // Closed at start-up: nothing is written for the life of the process, as the host does;
    // whatever the program opens later may take the number.
    if (stderr_closed || ::fcntl(STDERR_FILENO, F_GETFD) == -1) g_nowhere.store(true, std::memory_order_relaxed);
    pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
    std::atexit([] { drain_at_exit(); });
    g_process_cpus_known = sched_getaffinity(0, sizeof g_process_cpus, &g_process_cpus) == 0;
}

bool writes_nowhere() noexcept { return g_nowhere.load(std::memory_order_relaxed); }

void use_ring(LineRing* ring) noexcept {
    t_io_thread = true;
    t_ring = ring;
}

void write_line(Level level, std::string_view line) {
    if (t_io_thread) {
        put_in_ring(level, line);
        return;
    }
    OwnLine own{level, line};
    if (WaitHook hook = g_wait_hook.load(std::memory_order_acquire)) hook(&write_own_line, &own);
    else write_own_line(&own);
}

LineRing* io_thread_starting() noexcept {
    Queue& q = queue();
    Nudge n = Nudge::Nothing;
    LineRing* ring = nullptr;
    {
        std::lock_guard lock(q.m);
        q.io_threads.fetch_add(1);
        if (!g_nowhere.load(std::memory_order_relaxed)) {  // else nothing to write, ever
            // A ring no running thread uses (what is still in it goes out first), or a new one.
            for (LineRing* r : q.rings) {
                if (!r->in_use.load(std::memory_order_acquire)) {
                    ring = r;
                    break;
                }
            }
            if (ring == nullptr && (ring = new (std::nothrow) LineRing) != nullptr) {
                try {
                    q.rings.push_back(ring);
                } catch (...) {
                    delete ring;
                    ring = nullptr;
                }
            }
            if (ring != nullptr) ring->in_use.store(true, std::memory_order_relaxed);
            n = claim_writer(q);
        }
    }
    nudge(q, n);
    return ring;
}

void io_thread_ended(LineRing* ring) noexcept {
    // A line the thread logged after this (none is expected) is dropped and counted: the ring may
    // be another thread's by then.
    if (ring != nullptr && t_ring == ring) t_ring = nullptr;
    if (ring != nullptr) ring->in_use.store(false, std::memory_order_release);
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
    ends.reserve(q.rings.size());
    for (LineRing* r : q.rings) ends.push_back(r->end.load());
    const auto handed_over = [&q, &ends] {
        gather(q);
        for (std::size_t k = 0; k < ends.size(); ++k)
            if (q.rings[k]->taken.load(std::memory_order_relaxed) < ends[k]) return false;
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

}  // namespace velmora::log
