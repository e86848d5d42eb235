// The logger's I/O thread hooks (io_threads.hpp).
#include "log/io_threads.hpp"

#include <string>

#include "kit/thread_util.hpp"
#include "log/log_queue.hpp"
#include "log/logging.hpp"

namespace velmora::log {

namespace {

constexpr const char* kTarget = "velmora::thread_util";

// Hands io_thread_starting's ring, or null when none was made, to the thread kit as an opaque
// pointer; the kit gives it back to begun and ended on the same thread.
void* starting() noexcept { return io_thread_starting(); }

void begun(void* ring) noexcept { mark_io_thread(static_cast<LineRing*>(ring)); }

void ended(void* ring) noexcept { io_thread_ended(static_cast<LineRing*>(ring)); }

void body_failed(const std::string& thread, const char* error) {
    VLOG_ERROR(kTarget, "I/O thread ended by an exception", display("thread", thread),
               display("error", error != nullptr ? error : "unknown exception"));
}

void configure_failed(const std::string& error) {
    VLOG_ERROR(kTarget, "Failed to configure thread scheduling", display("error", error));
}

// Static and constexpr, so the pointer that install_io_thread_hooks passes to the kit stays valid
// for the whole process.
constexpr thread_util::IoThreadHooks kHooks{starting, begun, ended, body_failed, configure_failed};

}  // namespace

void install_io_thread_hooks() noexcept { thread_util::set_io_thread_hooks(&kHooks); }

}  // namespace velmora::log
