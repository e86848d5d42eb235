/*
 * Implements filling and failing response slots, waiting on one request's handle, and waiting on a
 * queue of handles. A handle first refuses a slot inherited across a fork. It then reads a value
 * that is already set, or blocks through the caller's `wait` in slices until the deadline. The
 * queue walks its ring in push order. wait_each shares one deadline across all its entries and
 * stops at the first inherited, timed-out or failed entry.
 */
#include "rmi/rmi_handle.hpp"

#include "kit/fork.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

void fill_slot(ResponseSlot& slot, ResponseOrError value) { slot.set(std::move(value)); }

void fail_slot(ResponseSlot& slot, RmiError error) {
    // The error is stamped with the host's current time, as each stored value carries when it was
    // stored.
    slot.set(ResponseOrError{ResponseOrError::Error{std::move(error), time_util::host_now()}});
}

std::optional<RmiError> RmiHandleGeneric::inherited_error() const {
    if (!slot->inherited()) return std::nullopt;
    return RmiError::forked_child(
        fork::inherited_text("This RmiHandle", "its request was sent, and is answered, in the parent process"));
}

const ResponseOrError* RmiHandleGeneric::wait_value(Deadline deadline, const time_util::BlockingWait& wait) const {
    if (slot->inherited()) return nullptr;
    // A reply that is there already is read without the wait (no interpreter hand-off).
    const ResponseOrError* got = slot->value_if_set();
    if (got == nullptr) {
        // `wait` calls the lambda with slices until it returns true or the deadline passes; in the
        // latter case `got` stays nullptr.
        wait(deadline, [&](nanoseconds slice) {
            got = slot->wait_ref_for(slice);
            return got != nullptr;
        });
    }
    return got;
}

Result<ResponsePacket> RmiHandleGeneric::wait_until(Deadline deadline, const time_util::BlockingWait& wait) const {
    if (auto e = inherited_error()) return std::move(*e);
    const ResponseOrError* got = wait_value(deadline, wait);
    // A nullptr here can only mean the deadline passed, since the inherited case returned above.
    if (got == nullptr) return RmiError::timeout();
    return got->result();
}

bool RmiQueueGeneric::all_set() const {
    for (std::size_t k = 0; k < entries_.size(); ++k)
        if (!entries_[k].is_set()) return false;
    return true;
}

void RmiQueueGeneric::prune() {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        if (entries_[k].is_set()) continue;
        // Compacts in place in the same order: for set, unset, set, unset, the two unset entries
        // move to positions 0 and 1 and the tail is popped.
        if (kept != k) entries_[kept] = std::move(entries_[k]);
        ++kept;
    }
    while (entries_.size() > kept) entries_.pop_back();
}

void RmiQueueGeneric::clear() {
    while (!entries_.empty()) entries_.pop_front();
}

std::optional<RmiError> RmiQueueGeneric::wait_each(WaitLimit limit,
                                                   const std::function<void(const ResponsePacket&)>& each,
                                                   const time_util::BlockingWait& wait) const {
    // The deadline is computed once, so later entries get only what the earlier waits left of it.
    Deadline deadline = deadline_after(limit);
    for (std::size_t k = 0; k < entries_.size(); ++k) {
        const RmiHandleGeneric& h = entries_[k];
        if (auto e = h.inherited_error()) return e;
        const ResponseOrError* got = h.wait_value(deadline, wait);
        if (got == nullptr) return RmiError::timeout();
        const auto* reply = std::get_if<ResponseOrError::Response>(&got->v);
        // Not a Response, so the variant holds Error; its error is returned and the later entries
        // are not waited on.
        if (reply == nullptr) return std::get<ResponseOrError::Error>(got->v).error;
        each(reply->reply);
    }
    return std::nullopt;
}

const RmiHandleGeneric* RmiQueueGeneric::first_unset() const {
    for (std::size_t k = 0; k < entries_.size(); ++k)
        if (!entries_[k].is_set()) return &entries_[k];
    return nullptr;
}

}  // namespace velmora::rmi
