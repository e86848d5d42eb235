// The completion handle of one motion batch: a set-once outcome shared (by reference counting)
// between the Python StmoHandle object and the batch queued in the I/O thread. Pure C++ over the
// kit's OnceSlot; the Python class is handle_py.cpp.
//
// The I/O thread calls set() right after the batch's last command went out (command_motion calls
// it at once for an empty batch). A batch that never goes out completely ends otherwise, and its
// handle is never set: cancel() when it is dropped with the thread (disconnect, the thread's end),
// discard() when the program drops the queue (discard_queue), end_stream() when the controller
// ended the stream. Whichever comes first wins; the others are ignored. Every wait on the handle
// ends at the first. All of them may run on the cycle path (no lock, no allocation).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "kit/slot.hpp"
#include "kit/time_util.hpp"
#include "stmo/errors.hpp"

namespace velmora::stmo {

// How a batch ended.
struct BatchEnd {
    enum Kind : std::uint8_t {
        Sent,         // its last command went out, at `sent_at` (since the Unix epoch)
        Cancelled,    // dropped unsent with the connection or the I/O thread
        Discarded,    // dropped unsent by discard_queue
        StreamEnded,  // dropped unsent because the controller ended the stream (`sign`)
    };
    Kind kind = Sent;
    std::chrono::nanoseconds sent_at{};
    StreamEndSign sign{};
};

class StmoHandle {
public:
    // A new, unset handle.
    static StmoHandle make() { return StmoHandle(std::make_shared<Slot>()); }

    // Stores the current wall-clock time (since the Unix epoch, never before it) and wakes every
    // waiter.
    void set() const { slot_->set(BatchEnd{BatchEnd::Sent, time_util::host_now(), {}}); }
    void cancel() const { slot_->set(BatchEnd{BatchEnd::Cancelled, {}, {}}); }
    void discard() const { slot_->set(BatchEnd{BatchEnd::Discarded, {}, {}}); }
    void end_stream(StreamEndSign sign) const { slot_->set(BatchEnd{BatchEnd::StreamEnded, {}, sign}); }

    // How the batch ended; none while it waits.
    std::optional<BatchEnd> ended() const { return slot_->get(); }
    // The batch went out whole.
    bool is_set() const {
        auto e = ended();
        return e && e->kind == BatchEnd::Sent;
    }
    // The completion time since the Unix epoch; none unless set.
    std::optional<std::chrono::nanoseconds> completed_at() const {
        auto e = ended();
        if (!e || e->kind != BatchEnd::Sent) return std::nullopt;
        return e->sent_at;
    }

    // Waits at most `slice` for the batch to end, however it does: true once it has.
    bool wait_slice(std::chrono::nanoseconds slice) const { return slot_->wait_for(slice).has_value(); }

    // Made before this process was forked: the parent's thread sets it, and this process must
    // neither wait on it nor read it (fork.hpp).
    bool inherited() const { return slot_->inherited(); }

    // Number of owners of the shared slot (tests).
    long use_count() const { return slot_.use_count(); }

private:
    using Slot = OnceSlot<BatchEnd>;
    explicit StmoHandle(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}

    std::shared_ptr<Slot> slot_;
};

}  // namespace velmora::stmo
