// The sequence keys of the SNPX HMI runner: their state changes (key_table.hpp).
#include "hmi/key_table.hpp"

#include <algorithm>

#include "log/logging.hpp"

namespace velmora::hmi {

// The checks run in order. A key written after the frame began cannot be the one the frame
// answers, so it reads Free. With nothing answered, or an unheld key, the state stands. The
// answered request's own key becomes Free, held keys written before it become Passed, and later
// ones keep their state. For example, with answered 5, a held key of order 3 reads Passed and one
// of order 7 stays InFlight.
KeyState KeyTable::state_after(std::uint8_t key, std::uint64_t answered, std::uint64_t began) const {
    const KeyHolder& h = holders_[key];
    if (held(h) && h.order > began) return KeyState::Free;
    if (answered == 0 || !held(h)) return h.state;
    if (h.order == answered) return KeyState::Free;
    return h.order < answered ? KeyState::Passed : h.state;
}

void KeyTable::write(std::uint8_t key, SharedResponseSlot slot, const proto::ReplyRule& rule, time_point now,
                     bool retire, bool internal) {
    KeyHolder& h = holders_[key];
    h.state = KeyState::InFlight;
    h.slot = std::move(slot);
    h.rule = rule;
    h.written_at = now;
    h.order = ++written_;
    h.retire = retire;
    h.internal = internal;
    // order_ is a ring of held keys in write order: appending at head_+count_ keeps the oldest at
    // head_. A key must be Free or Passed when written, so no key sits in the ring twice and
    // count_ stays within kKeys.
    order_[(head_ + count_) % kKeys] = key;
    ++count_;
}

SharedResponseSlot KeyTable::answer(std::uint8_t key) {
    while (count_ > 0 && order_[head_] != key) pass(take_front());
    if (count_ > 0) take_front();
    KeyHolder& h = holders_[key];
    h.state = KeyState::Free;
    // Moving the slot out leaves the holder empty. A retired request had its slot reset already,
    // so the caller gets null for it.
    return std::move(h.slot);
}

void KeyTable::retire(time_point now, std::chrono::nanoseconds bound) {
    for (unsigned i = 0; i < count_; ++i) {
        const std::uint8_t key = order_[(head_ + i) % kKeys];
        KeyHolder& h = holders_[key];
        if (h.state != KeyState::InFlight || !h.retire) continue;
        if (now - h.written_at < bound) break;  // the rest were written later
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - h.written_at).count();
        VLOG_WARN(kRunnerTarget, "HMI request got no reply in time, retiring it",
                  log::display("seq", static_cast<unsigned>(key)),
                  log::display("waited_ms", static_cast<std::uint64_t>(waited)));
        stats_.retired.fetch_add(1, std::memory_order_relaxed);  // before the caller is woken
        set_error(*h.slot, HmiError::timeout());
        h.slot.reset();
        h.state = KeyState::Retired;
    }
}

bool KeyTable::silent_while_full(time_point now, time_point heard_at, std::chrono::nanoseconds bound) const {
    // While fewer than kKeys are held, a key is still free for a new request.
    if (count_ < kKeys) return false;
    const KeyHolder& newest = nth(count_ - 1);
    // Silence is measured from whichever is later, the last bytes heard or the newest write. For
    // example, with bound 10 s, the newest write at t=3 and bytes heard at t=5, this turns true
    // from t=15.
    return now - std::max(heard_at, newest.written_at) >= bound;
}

bool KeyTable::awaits_init() const {
    for (unsigned i = 0; i < count_; ++i) {
        const KeyHolder& h = nth(i);
        if (h.state == KeyState::InFlight && h.rule.init) return true;
    }
    return false;
}

std::uint64_t KeyTable::in_flight(bool callers_only) const {
    std::uint64_t n = 0;
    for (unsigned i = 0; i < count_; ++i) {
        const KeyHolder& h = nth(i);
        // Retired keys are held but not counted here, since their callers have already been given
        // Timeout.
        n += (h.state == KeyState::InFlight || h.state == KeyState::Replied) && !(callers_only && h.internal);
    }
    return n;
}

bool KeyTable::held_for_callers() const {
    for (unsigned i = 0; i < count_; ++i)
        if (!nth(i).internal) return true;
    return false;
}

void KeyTable::clear(const HmiError& cause) {
    for (auto& h : holders_) {
        if (h.slot) set_error(*h.slot, cause);
        // Each holder is reset and drops its slot. order_ keeps its old bytes, but with head_ and
        // count_ at zero none of them are reachable.
        h = KeyHolder{};
    }
    head_ = 0;
    count_ = 0;
}

std::uint8_t KeyTable::take_front() {
    const std::uint8_t key = order_[head_];
    head_ = (head_ + 1) % kKeys;
    --count_;
    return key;
}

void KeyTable::pass(std::uint8_t key) {
    KeyHolder& h = holders_[key];
    if (h.state == KeyState::InFlight) {
        VLOG_WARN(kRunnerTarget, "HMI request got no reply: the controller answered a later request first",
                  log::display("seq", static_cast<unsigned>(key)));
        // Counted before the caller is woken, so that its wait's end shows in the stats.
        stats_.passed.fetch_add(1, std::memory_order_relaxed);
        set_error(*h.slot, HmiError::timeout());
        h.slot.reset();
    }
    h.state = KeyState::Passed;
}

}  // namespace velmora::hmi
