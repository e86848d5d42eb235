// The worker-thread kit shared by every I/O thread: the scheduling request a thread applies to
// itself, the owner/worker handle pair through which a driver starts, wakes, stops and joins its
// thread, and the error a thread's runtime ends with.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "kit/fork.hpp"
#include "kit/poller.hpp"
#include "kit/time_util.hpp"

namespace velmora::thread_util {

struct ThreadConfig {
    std::int32_t priority = 0;                  // 0: leave scheduling alone; 1..99: SCHED_FIFO priority
    std::optional<std::uint64_t> cpu_affinity;  // index of the one CPU to pin to

    // Applies the request to the calling thread; a failure is reported through the I/O thread
    // hooks (logged at ERROR) and ignored.
    void configure_this_thread_print_failure() const;
    // The same, returning the failure text instead of logging it (empty on success).
    std::string configure_this_thread() const;
};

enum class GeneralThreadErrorKind : std::uint8_t {
    Io,
    FailedToCreatePoll,
    FailedSocketBinding,
    FailedSocketRegistry,
    FailedWakerCreation,
    ChannelSend,
    ChannelRecv,
    Custom,
};

struct GeneralThreadError {
    GeneralThreadErrorKind kind;
    std::error_code io;  // for Io; for FailedSocketBinding the system's reason, where known

    static GeneralThreadError from_io(std::error_code ec) { return {GeneralThreadErrorKind::Io, ec}; }
    std::string display() const;
    std::string debug() const;
};

// An I/O thread's first steps on its own event queue: opens `poller`, registers the socket `fd`
// under `token` for `events` and attaches a new waker to `waker`. The error names the step that
// failed.
std::optional<GeneralThreadError> setup_poller(Poller& poller, int fd, std::uint64_t token, std::uint32_t events,
                                               SharedWaker& waker);

// What the module does around the life of every I/O thread (the logger's part), passed down to
// the kit once at start-up, before the first thread starts; with none set, nothing.
struct IoThreadHooks {
    // On the starter, before the thread starts; what it gives goes to `begun` and `ended`. May
    // start a thread and take a lock.
    void* (*starting)() noexcept;
    // The new thread's first act.
    void (*begun)(void* token) noexcept;
    // The thread's last act, or on the starter when the thread could not be started.
    void (*ended)(void* token) noexcept;
    // The body of `thread` ended by an exception: `error` is its what(), nullptr for one that is
    // no std::exception.
    void (*body_failed)(const std::string& thread, const char* error);
    // ThreadConfig::configure_this_thread_print_failure could not apply the request.
    void (*configure_failed)(const std::string& error);
};
void set_io_thread_hooks(const IoThreadHooks* hooks) noexcept;

// Starts a named I/O thread with every asynchronous signal blocked, so that the interpreter's
// signal handlers always run on its own threads, bracketed by the I/O thread hooks (for the
// logger: its lines never wait, for standard error or for a lock). The kernel name is cut to 15
// characters. A body that ends by an exception is reported to the hooks (one ERROR line naming
// the thread and the error).
std::thread spawn_io_thread(const std::string& name, std::function<void()> body);

// Starts a named I/O thread (spawn_io_thread) and waits until it has handed back its waker.
// `body(hand_over)` runs on the new thread: it sets itself up, calls hand_over(waker) once (false
// when the starter is gone), then runs its loop. The result holds the thread and the waker, or
// no thread (it was detached) when the body returned without handing a waker over. Throws
// std::system_error when the thread cannot be started.
struct StartedIoThread {
    std::thread thread;
    SharedWaker waker;
};
using WakerHandOver = std::function<bool(SharedWaker)>;
std::optional<StartedIoThread> start_io_thread(const std::string& name,
                                               std::function<void(const WakerHandOver& hand_over)> body);

// How long the end of a process waits for the threads registered by ThreadHandle::stop_at_exit
// (their streams' stops) in all.
inline constexpr std::chrono::seconds kExitStopBound{1};

class ThreadHandle {
    struct Flags;

public:
    // The owner copy: running, not stopped, no waker, no join handle.
    static ThreadHandle create();
    // A worker copy sharing the flags and the waker present now.
    ThreadHandle to_pass_in() const;

    ThreadHandle(ThreadHandle&& o) noexcept;
    ThreadHandle& operator=(ThreadHandle&& o) noexcept;
    ThreadHandle(const ThreadHandle&) = delete;
    ThreadHandle& operator=(const ThreadHandle&) = delete;
    ~ThreadHandle();

    void set_handle(std::thread t);
    void set_poll_waker(SharedWaker w) { waker_ = std::move(w); }
    const SharedWaker& waker() const { return waker_; }

    // True in a forked child for a handle made before the fork: its thread is the parent's.
    // Such a handle does nothing to that thread (no stop flag, no wake, no join): dropping or
    // joining it only abandons the shared flags (fork.hpp), and is_running() is false.
    bool inherited() const { return inherited(flags_.get()); }
    bool is_running() const { return running(flags_.get()); }

    // What a watcher keeps of the thread (a driver's published status, read by any thread): it
    // shares the flags and answers as the owner copy does, and stops, wakes or joins nothing.
    class Watch {
    public:
        Watch() = default;
        bool inherited() const { return ThreadHandle::inherited(flags_.get()); }
        bool is_running() const { return running(flags_.get()); }

    private:
        friend class ThreadHandle;
        explicit Watch(std::shared_ptr<const Flags> flags) : flags_(std::move(flags)) {}
        std::shared_ptr<const Flags> flags_;
    };
    Watch watch() const { return Watch(flags_); }

    // Release and acquire: what the thread stored before it cleared the flag (an errored flag) is
    // seen by whoever sees the flag clear.
    void set_running(bool v) const { flags_->run.store(v, std::memory_order_release); }
    bool should_stop() const { return flags_->stop.load(std::memory_order_relaxed); }

    // Triggers the waker; success without one.
    std::error_code wake() const;
    // Triggers the waker only when the thread is armed to sleep (Waker::wake_if_armed).
    std::error_code wake_if_asleep(bool& woke) const;

    // Owner: stop, wake and wait for the thread (returns at once when it has ended or was never
    // attached). Worker: only releases the copy. Callers from Python release the GIL around it.
    void join();
    // Owner: stops and wakes the thread without waiting for it: it ends by itself (detached),
    // and stop_threads_at_exit still waits for it at the process's end when stop_at_exit
    // registered it. Worker: only releases the copy. Never blocks.
    void release();
    // Owner: stops and waits for the thread like join(), but keeps the flags, so the handle goes
    // on answering is_running() (false once the thread has cleared it). Worker: nothing.
    void stop_and_wait() {
        if (owner_ && !inherited()) stop_and_join();
    }
    // Owner: the same, waiting through `wait` until the thread has released its worker copy
    // (so that a binding can keep Ctrl-C working), then joining it. When the wait throws, the
    // stopped thread is detached (it ends by itself) and the exception goes on.
    void join(const time_util::BlockingWait& wait);

    // Owner, after set_poll_waker: the thread is also stopped by stop_threads_at_exit, for a
    // thread whose shutdown must run even when its owner is never destroyed (a driver still
    // referenced by a thread that the interpreter abandoned at exit). Joining or dropping the
    // owner copy withdraws it.
    void stop_at_exit();
    // Stops every thread registered by stop_at_exit that is still running (stop flag and wake)
    // and waits up to `bound` in all for them to end: a thread that ended is joined, one still
    // running then is detached. For the end of the process, when no Python code runs any more.
    // A forked child starts with none registered: the parent's threads are the parent's to stop.
    static void stop_threads_at_exit(std::chrono::nanoseconds bound);

private:
    struct Flags {
        fork::Birth birth;
        std::atomic<bool> run{true};
        std::atomic<bool> stop{false};
        std::mutex m;
        std::condition_variable released;  // notified when a worker copy is dropped
        int workers = 0;
        // The join handle, taken out under `m` by whoever ends the thread: the owner, or
        // stop_threads_at_exit for an owner that is never destroyed.
        std::thread thread;
    };
    ThreadHandle() = default;
    static bool inherited(const Flags* f) { return f != nullptr && f->birth.inherited(); }
    static bool running(const Flags* f) {
        return f != nullptr && !f->birth.inherited() && f->run.load(std::memory_order_acquire);
    }
    void stop_and_join();
    void release_worker();
    // Drops this copy of a handle made before the fork without touching the parent's thread.
    void abandon_inherited();
    void withdraw_exit_stop();
    std::thread take_thread();

    std::shared_ptr<Flags> flags_;
    SharedWaker waker_;
    bool owner_ = false;
    bool exit_stop_ = false;
};

}  // namespace velmora::thread_util
