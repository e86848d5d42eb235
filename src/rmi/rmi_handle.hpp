// Response slots of RMI requests and the handles that read them.
//
// Every request owns one slot that the runner thread fills exactly once: with the reply, or with
// the error that ended the request (a controller error, a reply of the wrong kind, a lost
// connection ...). Any number of handles and queue entries share the slot and read copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "rmi/packet.hpp"
#include "kit/channel.hpp"
#include "kit/response.hpp"
#include "kit/result.hpp"
#include "kit/slot.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

// A value or the error that replaced it.
template <typename T>
using Result = velmora::Result<T, RmiError>;

// What a slot holds once set: the reply or the error, each with the time it was stored.
using ResponseOrError = velmora::ResponseOrError<ResponsePacket, RmiError>;

using ResponseSlot = OnceSlot<ResponseOrError>;
using SharedResponseSlot = std::shared_ptr<ResponseSlot>;

// A wait limit: nullopt waits until the slot is set.
using time_util::WaitLimit;
using time_util::Deadline;
using time_util::deadline_after;

// Stores `value` unless the slot is already set, and wakes every waiter.
void fill_slot(ResponseSlot& slot, ResponseOrError value);
void fail_slot(ResponseSlot& slot, RmiError error);

// The untyped handle of one request.
struct RmiHandleGeneric {
    const char* expected_name = "";
    SharedResponseSlot slot;

    // ForkedChild for a request sent before this process was forked: the parent's runner answers
    // it there, and this process must neither read nor wait on its slot. Such a handle counts as
    // not set; its waits fail with this error.
    std::optional<RmiError> inherited_error() const;
    bool is_set() const { return !slot->inherited() && slot->is_set(); }
    // The reply, the stored error, or Timeout when the deadline passes first. The wait blocks
    // through `wait` (from Python: py::interruptible_wait).
    Result<ResponsePacket> wait_until(Deadline deadline,
                                      const time_util::BlockingWait& wait = time_util::wait_in_one_piece) const;
    // The same without a copy: the slot's value itself (it never changes, and lives as long as
    // the slot: read it while this handle is held), or nullptr when the deadline passes first. A
    // value already there is read without the wait. Ask inherited_error() first.
    const ResponseOrError* wait_value(Deadline deadline,
                                      const time_util::BlockingWait& wait = time_util::wait_in_one_piece) const;
};

// Handles in push order. Their ring keeps its room when cleared: a queue used again allocates
// nothing.
class RmiQueueGeneric {
public:
    void push(RmiHandleGeneric h) { entries_.push_back(std::move(h)); }
    std::size_t size() const { return entries_.size(); }
    const RmiHandleGeneric& operator[](std::size_t k) const { return entries_[k]; }
    bool all_set() const;
    // Drops the entries that are set, keeping the others in order.
    void prune();
    void clear();

    // Hands every reply to `each` in queue order as soon as it is there, so the caller works on
    // the earlier replies while the later ones are still on their way; stops at the first error
    // met (a time-out included) and returns it. One deadline covers all the waits.
    std::optional<RmiError> wait_each(WaitLimit limit, const std::function<void(const ResponsePacket&)>& each,
                                      const time_util::BlockingWait& wait = time_util::wait_in_one_piece) const;
    // The first entry not set now, or nullptr.
    const RmiHandleGeneric* first_unset() const;

private:
    RingQueue<RmiHandleGeneric> entries_;
};

}  // namespace velmora::rmi
