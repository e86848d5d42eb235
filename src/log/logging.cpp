// The logger (logging.hpp): filter, repeat limit and each thread's line buffer. The line's text is
// log_line.cpp's, its way to standard error log_queue.cpp's.
#include "log/logging.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log_line.hpp"
#include "log/log_queue.hpp"

namespace velmora::log {

namespace detail {
// Until the logger is installed nothing is written.
std::atomic<std::uint8_t> g_min_level{static_cast<std::uint8_t>(Level::Off)};
}  // namespace detail

namespace {

std::atomic<bool> g_installed{false};
std::shared_mutex g_level_lock;  // guards updates of the filter level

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
        std::chrono::duration_cast<nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

void mark_io_thread(LineRing* ring) noexcept {
    use_ring(ring);
    ThreadLog* log = thread_log();
    if (log == nullptr) return;
    try {
        log->line.reserve(kIoLineReserve);
        log->states.resize(std::max<std::size_t>(kIoSiteSlots, g_site_count.load(std::memory_order_relaxed)));
    } catch (...) {
        // No memory now: the first lines allocate as on any other thread.
    }
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields,
          std::uint64_t suppressed) {
    if (level == Level::Off || writes_nowhere()) return;
    std::string spare;  // only when the thread's own buffer could not be made
    ThreadLog* log = thread_log();
    std::string& line = log != nullptr ? log->line : spare;
    line.clear();
    format_line(line, level, target, message, fields, suppressed);
    write_line(level, line);
}

void setup_from_env(bool stderr_closed) {
    bool expected = false;
    if (!g_installed.compare_exchange_strong(expected, true)) return;  // first installation stays in force
    install_queue(stderr_closed);
    const char* no_color = std::getenv("NO_COLOR");
    set_color(!(no_color != nullptr && no_color[0] != '\0'));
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
