// Matching replies to requests in the SNPX HMI I/O thread (runner.cpp): where each of the 256
// 8-bit sequence keys stands (KeyTable, the one place that moves a key's state) and where the
// received byte stream stood at each write (ArrivalMarks), so that a frame answers only a request
// written before its first byte came. Owned by the one runner thread; nothing here allocates,
// takes a lock or waits, and everything may run on the I/O path.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "hmi/hmi_handle.hpp"
#include "hmi/proto/wire.hpp"
#include "hmi/runner.hpp"

namespace velmora::hmi {

inline constexpr unsigned kKeys = 256;

// Where one of the 256 sequence keys stands.
enum class KeyState : std::uint8_t {
    Free,      // no request holds it: never used, or its reply came
    InFlight,  // a request written completely awaits its reply on it
    Retired,   // its request got no reply within the retirement bound and failed with Timeout; its
               // reply may still come (and is then dropped)
    Passed,    // the reply to a later request came first, so its request's never will (it failed
               // with Timeout): free for a new request, and until then a frame on it is out of order
    Replied,   // its reply came whole while it was in flight and is held until what follows it lines
               // up (HeldFrame): it is no longer retired, and frees the key once handed on
};

struct KeyHolder {
    KeyState state = KeyState::Free;
    SharedResponseSlot slot;           // InFlight and Replied only
    proto::ReplyRule rule;             // what its request takes as its reply (kept while Retired, Passed)
    std::chrono::steady_clock::time_point written_at{};
    std::uint64_t order = 0;           // its request's place in write order (from 1)
    bool retire = true;                // false for the handshake's own requests
    bool internal = false;             // the runner's own heartbeat read: no caller waits on it
};

// The 256 keys and the order in which their requests were written. A controller answers one
// connection's requests one after another, so a reply also tells that every request written
// before its own and still unanswered will never be answered: those keys are passed and return
// to use. Every change of a key's state happens here.
class KeyTable {
public:
    using time_point = std::chrono::steady_clock::time_point;

    explicit KeyTable(RunnerStats& stats) : stats_(stats) {}

    const KeyHolder& operator[](std::uint8_t key) const { return holders_[key]; }
    bool usable(std::uint8_t key) const {
        return holders_[key].state == KeyState::Free || holders_[key].state == KeyState::Passed;
    }
    bool empty() const { return count_ == 0; }

    // Requests written so far: the write order of the last one.
    std::uint64_t written() const { return written_; }

    // The state `key` will have, for a frame whose first byte came when `began` requests had been
    // written, once the reply to the request written `answered`-th (0: none) is taken: Free for
    // that request's own key, Passed for a key whose request was written before it. A request
    // written after the frame began cannot be the one it answers: its key counts as Free.
    KeyState state_after(std::uint8_t key, std::uint64_t answered, std::uint64_t began) const;
    // The write order of the request a frame on `key` answers now, 0 when none awaits one; for a
    // frame whose first byte came when `began` requests had been written, none written after.
    std::uint64_t awaiting(std::uint8_t key, std::uint64_t began = UINT64_MAX) const {
        const KeyHolder& h = holders_[key];
        return held(h) && h.order <= began ? h.order : 0;
    }

    // Free or Passed -> InFlight: a request written completely under `key`.
    void write(std::uint8_t key, SharedResponseSlot slot, const proto::ReplyRule& rule, time_point now, bool retire,
               bool internal);

    // InFlight -> Replied: the reply to the request written `order`-th, on `key`, came whole in
    // time. A request retired meanwhile, or no longer on that key, stays as it is.
    void replied(std::uint8_t key, std::uint64_t order) {
        KeyHolder& h = holders_[key];
        if (h.state == KeyState::InFlight && h.order == order) h.state = KeyState::Replied;
    }

    // The reply to the request on `key` (InFlight, Replied or Retired) came: the requests written
    // before it are passed, the key is free. Returns the slot to fill (none for a retired request).
    SharedResponseSlot answer(std::uint8_t key);

    // InFlight -> Retired for every retirable request written `bound` or longer before `now`:
    // each fails with Timeout, one WARN per request.
    void retire(time_point now, std::chrono::nanoseconds bound);

    // No key is left for a new request, and the controller has sent nothing (`heard_at`: the
    // last bytes from it) for `bound` since the last of them was taken. Only a reply frees a key,
    // so every key has been held all that time: the controller has stopped answering, and only a
    // new connection can bring the keys back. A controller that still answers, however late,
    // frees a key with each reply and keeps the connection.
    bool silent_while_full(time_point now, time_point heard_at, std::chrono::nanoseconds bound) const;

    // An INIT request awaits its reply.
    bool awaits_init() const;

    // Requests that await their reply (in flight, or their reply held); with `callers_only`,
    // those a caller waits on (not the runner's own).
    std::uint64_t in_flight(bool callers_only = false) const;

    // Whether a key is held for a caller's request (in flight, its reply held, or retired).
    bool held_for_callers() const;

    // Every key -> Free at the runner's end; the requests in flight fail with `cause`.
    void clear(const HmiError& cause);

private:
    // The key is out of use until a frame on it comes or a later reply passes it.
    static bool held(const KeyHolder& h) {
        return h.state == KeyState::InFlight || h.state == KeyState::Retired || h.state == KeyState::Replied;
    }
    // The holder of the i-th key still held, oldest write first.
    const KeyHolder& nth(unsigned i) const { return holders_[order_[(head_ + i) % kKeys]]; }

    std::uint8_t take_front();

    // InFlight or Retired -> Passed (a Replied request is only ever the one answered). A request
    // in flight fails with Timeout now, one WARN; a retired one has failed already.
    void pass(std::uint8_t key);

    RunnerStats& stats_;
    std::array<KeyHolder, kKeys> holders_{};
    std::array<std::uint8_t, kKeys> order_{};  // keys InFlight, Replied or Retired, oldest write first
    unsigned head_ = 0;
    unsigned count_ = 0;
    std::uint64_t written_ = 0;
};

// Where the received byte stream stood at each write that found bytes waiting unread in the
// socket. A frame whose first byte was among them reached this host before that write, so it
// answers none of the requests written from then on, although it is read after them. Oldest
// first, in a ring sized at start. When the ring is full the newest mark is moved on, so that a
// frame is only ever taken to have come earlier than it did: a reply may then be dropped as a
// stray one, but is never handed to a request sent after it came.
class ArrivalMarks {
public:
    // Before a write: the stream's first `arrived` bytes have reached this host (more than have
    // been read), and `written` requests have been written.
    void note(std::uint64_t arrived, std::uint64_t written) {
        if (count_ > 0 && back().arrived >= arrived) return;  // nothing came since that write
        if (count_ == kMarks) {
            back().arrived = arrived;
            return;
        }
        marks_[(head_ + count_++) % kMarks] = Mark{arrived, written};
    }

    // How many requests had been written when the byte at stream offset `at` came, `written`
    // having been by now. Frames begin in stream order, so the marks up to `at` are done with.
    std::uint64_t written_when(std::uint64_t at, std::uint64_t written) {
        for (; count_ > 0 && marks_[head_].arrived <= at; --count_) head_ = (head_ + 1) % kMarks;
        return count_ > 0 ? marks_[head_].written : written;
    }

private:
    struct Mark {
        std::uint64_t arrived = 0;
        std::uint64_t written = 0;
    };
    static constexpr unsigned kMarks = 256;

    Mark& back() { return marks_[(head_ + count_ - 1) % kMarks]; }

    std::array<Mark, kMarks> marks_{};
    unsigned head_ = 0;
    unsigned count_ = 0;
};

}  // namespace velmora::hmi
