#include "rmi/rmi_handle.hpp"

#include "kit/fork.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

void fill_slot(ResponseSlot& slot, ResponseOrError value) { slot.set(std::move(value)); }

void fail_slot(ResponseSlot& slot, RmiError error) {
    slot.set(ResponseOrError{ResponseOrError::Error{std::move(error), time_util::host_now()}});
}

Result<ResponsePacket> RmiHandleGeneric::wait_timeout(WaitLimit limit, const time_util::BlockingWait& wait) const {
    return wait_until(deadline_after(limit), wait);
}

std::optional<RmiError> RmiHandleGeneric::inherited_error() const {
    if (!slot->inherited()) return std::nullopt;
    return RmiError::forked_child(
        fork::inherited_text("This RmiHandle", "its request was sent, and is answered, in the parent process"));
}

Result<ResponsePacket> RmiHandleGeneric::wait_until(Deadline deadline, const time_util::BlockingWait& wait) const {
    if (auto e = inherited_error()) return std::move(*e);
    // A reply that is there already is read without the wait (no interpreter hand-off).
    std::optional<ResponseOrError> got = slot->get();
    if (!got) {
        wait(deadline, [&](nanoseconds slice) {
            got = slot->wait_for(slice);
            return got.has_value();
        });
    }
    if (!got) return RmiError::timeout();
    return std::move(*got).result();
}

bool RmiQueueGeneric::all_set() const {
    for (const auto& h : entries_)
        if (!h.is_set()) return false;
    return true;
}

void RmiQueueGeneric::prune() {
    std::deque<RmiHandleGeneric> keep;
    for (auto& h : entries_)
        if (!h.is_set()) keep.push_back(std::move(h));
    entries_ = std::move(keep);
}

std::optional<RmiError> RmiQueueGeneric::wait_each(WaitLimit limit, const std::function<void(ResponsePacket&&)>& each,
                                                   const time_util::BlockingWait& wait) const {
    Deadline deadline = deadline_after(limit);
    for (const auto& h : entries_) {
        auto r = h.wait_until(deadline, wait);
        if (!r.ok()) return std::move(r.error());
        each(std::move(r.value()));
    }
    return std::nullopt;
}

const RmiHandleGeneric* RmiQueueGeneric::first_unset() const {
    for (const auto& h : entries_)
        if (!h.is_set()) return &h;
    return nullptr;
}

}  // namespace velmora::rmi
