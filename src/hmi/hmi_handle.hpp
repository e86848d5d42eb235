// Response slots of HMI requests, the handles that read them, and the driver-level reply
// casters. A request's slot is filled once by the runner thread (reply or error) and read by any
// number of handles; a typed handle carries a caster and a context pair and converts on the
// reading thread. The Python handle (hmi_handle_py.hpp) carries a Python converter instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "hmi/errors.hpp"
#include "hmi/proto/wire.hpp"
#include "kit/response.hpp"
#include "kit/slot.hpp"

namespace velmora::hmi {

inline constexpr const char* kHandleTarget = "velmora::hmi::hmi_handle";

// How long a written request may wait for its reply before the runner retires it: its slot fails
// with Timeout, and its sequence key stays out of use until the late reply comes (it is then
// dropped) or the reply to a later request does. Far longer than any controller takes to answer.
// A request still unsent this long after it was queued fails with Timeout unsent.
inline constexpr std::chrono::seconds kRetireAfter{10};

// What a slot holds once set: the reply or the error, each with the time it was stored.
using ResponseOrError = velmora::ResponseOrError<proto::Message, HmiError>;

using ResponseSlot = OnceSlot<ResponseOrError>;
using SharedResponseSlot = std::shared_ptr<ResponseSlot>;

// Stores the reply or the error unless the slot already holds a value, and wakes every waiter.
// Run by the runner thread.
void set_response(ResponseSlot& slot, proto::Message message);
void set_error(ResponseSlot& slot, HmiError error);

// The untyped handle: a shared reference to one slot.
struct HmiHandleGeneric {
    SharedResponseSlot slot;

    // ForkedChild for a request sent before this process was forked: the parent's runner answers
    // it there, and this process must neither read nor wait on its slot. Every reading below
    // checks it first; is_set and timestamp callers check it themselves.
    std::optional<HmiError> inherited_error() const;
    bool is_set() const { return slot->is_set(); }
    std::optional<std::chrono::nanoseconds> timestamp() const;
    // The reply without waiting: ResponseNotFulfilled while empty, a copy of a stored error.
    Result<proto::Message> get() const;
    // Waits at most `timeout` (zero: only what has arrived). Timeout when nothing came, or when
    // the runner gave the request up: no reply kRetireAfter after it was written, the reply to a
    // later request came first, or it could not be sent within kRetireAfter. Blocks
    // without the interpreter's knowledge: Python callers wait through wait_interruptible.
    Result<proto::Message> wait_timeout(std::chrono::nanoseconds timeout) const;
};

// Driver-level casters: (reply, context first, context second) -> value or error. They read only
// the reply's payload and never block.
template <typename T>
using Caster = Result<T> (*)(proto::Message&&, std::uint16_t, std::uint16_t);

// A handle that converts its reply with a caster and context pair.
template <typename T>
struct HmiHandle {
    HmiHandleGeneric generic;
    Caster<T> caster;
    std::uint16_t first = 0;
    std::uint16_t second = 0;

    Result<T> get() const { return convert(generic.get()); }
    Result<T> wait_timeout(std::chrono::nanoseconds timeout) const { return convert(generic.wait_timeout(timeout)); }

private:
    Result<T> convert(Result<proto::Message>&& r) const {
        if (!r.ok()) return std::move(r.error());
        return caster(std::move(r.value()), first, second);
    }
};

// The null caster: every reply acknowledges (write replies, text commands).
Result<Unit> caster_null(proto::Message&& reply, std::uint16_t, std::uint16_t);
// One point of a bit reply: bit `first` of payload byte 0.
Result<bool> caster_bit(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
// `second` points of a bit reply starting at bit position `first`.
Result<std::vector<bool>> caster_bits(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
// One word: payload bytes 0 and 1.
Result<std::int16_t> caster_word(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
// `second` words from payload byte 0.
Result<std::vector<std::int16_t>> caster_words(proto::Message&& reply, std::uint16_t first, std::uint16_t second);

// Length check shared by the casters: logs "Malformed response" (expected, got) and gives
// MalformedResponse when the payload is shorter than `needed`.
std::optional<HmiError> check_payload(std::size_t needed, std::size_t got);

}  // namespace velmora::hmi
