// Waiting, without a lock, for another thread to finish a step of a few stores (a counter update
// under way, a reader between its count and its release): a few looks at once, then yields, then
// short sleeps. A yield hands the processor only to threads of the caller's priority or higher, so
// a real-time caller on the processor of a preempted lower-priority writer would look and yield for
// as long as the kernel lets it run (up to 0.95 s of every second with the default real-time
// throttling); a sleep lets the writer run and finish. Backoff is not for the I/O threads' cycle
// path; spin_for_us runs there only as a test hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace velmora {

class Backoff {
public:
    // Call after each look that found the step still under way.
    void pause() {
        ++looks_;
        if (looks_ <= kLooks) return;
        if (looks_ <= kLooks + kYields) std::this_thread::yield();
        else std::this_thread::sleep_for(kSleep);
    }

private:
    static constexpr int kLooks = 64;
    static constexpr int kYields = 8;
    static constexpr std::chrono::microseconds kSleep{50};
    int looks_ = 0;
};

// Test hooks' way of keeping a step under way: the thread spins `us` microseconds.
inline void spin_for_us(std::uint32_t us) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
    while (std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace velmora
