// The completion handle of one motion batch: a set-once wall-clock time shared (by reference
// counting) between the Python StmoHandle object and the batch queued in the I/O thread. Pure
// C++ over the kit's OnceSlot; the Python class is handle_py.cpp.
//
// The I/O thread calls set() right after the batch's last command went out (command_motion calls
// it at once for an empty batch). A batch the thread drops unsent is cancel()led: its handle
// stays unset for good and every wait on it ends at once with ResponseNotFulfilled. Whichever of
// set and cancel comes first wins; the other is ignored. set and cancel may run on the cycle
// path (no lock, no allocation).
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "kit/slot.hpp"
#include "kit/time_util.hpp"
#include "stmo/errors.hpp"

namespace velmora::stmo {

class StmoHandle {
public:
    // A new, unset handle.
    static StmoHandle make() { return StmoHandle(std::make_shared<Slot>()); }

    // Stores the current wall-clock time (since the Unix epoch, never before it) unless the
    // handle is already set or cancelled, and wakes every waiter.
    void set() const { slot_->set(time_util::host_now()); }
    // Marks the handle as never to be set and wakes every waiter (no-op once set).
    void cancel() const { slot_->set(std::nullopt); }

    bool is_set() const { return completed_at().has_value(); }
    bool is_cancelled() const {
        auto v = slot_->get();
        return v && !v->has_value();
    }
    // The completion time since the Unix epoch; nullopt while unset (and when cancelled).
    std::optional<std::chrono::nanoseconds> completed_at() const {
        auto v = slot_->get();
        if (!v) return std::nullopt;
        return *v;
    }

    // Waits at most `slice` for the handle to be set or cancelled: true once it is either.
    bool wait_slice(std::chrono::nanoseconds slice) const { return slot_->wait_for(slice).has_value(); }

    // Blocking wait up to `limit` (none: no limit), for native callers: Timeout when the limit
    // passes, ResponseNotFulfilled when cancelled. (Python waits go through the kit's
    // interruptible helper with wait_slice instead.)
    std::optional<StreamMotionError> wait(time_util::WaitLimit limit) const;

    // The outcome of a wait that ended: nullopt when set, ResponseNotFulfilled otherwise.
    std::optional<StreamMotionError> outcome() const {
        if (is_set()) return std::nullopt;
        return StreamMotionError::response_not_fulfilled();
    }

    // Made before this process was forked: the parent's thread sets it, and this process must
    // neither wait on it nor read it (fork.hpp).
    bool inherited() const { return slot_->inherited(); }

    // Number of owners of the shared slot (tests).
    long use_count() const { return slot_.use_count(); }

private:
    // nullopt inside: cancelled.
    using Slot = OnceSlot<std::optional<std::chrono::nanoseconds>>;
    explicit StmoHandle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    std::shared_ptr<Slot> slot_;
};

inline std::optional<StreamMotionError> StmoHandle::wait(time_util::WaitLimit limit) const {
    auto deadline = time_util::deadline_after(limit);
    while (true) {
        std::chrono::nanoseconds slice = std::chrono::hours(1);
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            slice = std::max(std::chrono::nanoseconds::zero(), std::chrono::duration_cast<std::chrono::nanoseconds>(left));
        }
        if (wait_slice(slice)) return outcome();
        if (deadline && std::chrono::steady_clock::now() >= *deadline) return StreamMotionError::timeout();
    }
}

}  // namespace velmora::stmo
