/*
 * Keeps the process's fork generation, raised once in each forked child by a pthread_atfork child
 * handler. It also lets other code register child handlers of its own and builds the error text
 * for objects that a forked child inherited.
 */
#include "kit/fork.hpp"

#include <pthread.h>

namespace velmora::fork {

namespace detail {
std::atomic<std::uint32_t> g_generation{0};
}

namespace {

void count_child() { detail::g_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered as the module is loaded, before any object it could count exists.
[[maybe_unused]] const int g_registered = pthread_atfork(nullptr, nullptr, &count_child);

}  // namespace

void at_fork_child(void (*reset)()) noexcept { (void)pthread_atfork(nullptr, nullptr, reset); }

// An empty advice leaves the text ending after the explanation, without the "; " separator.
std::string inherited_text(std::string_view what, std::string_view advice) {
    std::string text(what);
    text += " belongs to the parent process: it was made before this process was forked, and a forked "
            "child can neither use it nor wait for it";
    if (!advice.empty()) {
        text += "; ";
        text += advice;
    }
    return text;
}

}  // namespace velmora::fork
