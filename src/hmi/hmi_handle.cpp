/*
 * Stores a request's reply or error in its one-shot slot, stamped with the host time, and reads it
 * back through HmiHandleGeneric. Every read or wait first refuses a slot inherited across a fork.
 * The casters turn a reply's payload into typed values, but only after check_payload has confirmed
 * the payload holds enough bytes; otherwise it logs and fails with MalformedResponse.
 */
#include "hmi/hmi_handle.hpp"

#include "hmi/proto/ports.hpp"
#include "kit/fork.hpp"
#include "log/logging.hpp"
#include "kit/time_util.hpp"

namespace velmora::hmi {

void set_response(ResponseSlot& slot, proto::Message message) {
    slot.set(ResponseOrError{ResponseOrError::Response{std::move(message), time_util::host_now()}});
}

void set_error(ResponseSlot& slot, HmiError error) {
    slot.set(ResponseOrError{ResponseOrError::Error{std::move(error), time_util::host_now()}});
}

std::optional<std::chrono::nanoseconds> HmiHandleGeneric::timestamp() const {
    auto v = slot->get();
    if (!v) return std::nullopt;
    return v->at();
}

namespace {
// An empty slot means that neither a reply nor an error has been stored yet. get reports this as
// ResponseNotFulfilled instead of blocking, and the timed wait reaches it only after its own wait
// has ended.
Result<proto::Message> result_of(const std::optional<ResponseOrError>& v) {
    if (!v) return HmiError::response_not_fulfilled();
    return v->result();
}
}  // namespace

std::optional<HmiError> HmiHandleGeneric::inherited_error() const {
    if (!slot->inherited()) return std::nullopt;
    return HmiError::forked_child(
        fork::inherited_text("This HmiHandle", "its request was sent, and is answered, in the parent process"));
}

Result<proto::Message> HmiHandleGeneric::get() const {
    if (auto e = inherited_error()) return std::move(*e);
    return result_of(slot->get());
}

Result<proto::Message> HmiHandleGeneric::wait_timeout(std::chrono::nanoseconds timeout) const {
    if (auto e = inherited_error()) return std::move(*e);
    // A value that is already stored is returned even when the timeout is zero or negative, so a
    // zero wait still reports a reply that has arrived. Only an empty slot with no time left gives
    // Timeout.
    if (auto v = slot->get()) return result_of(v);
    if (timeout.count() <= 0) return HmiError::timeout();
    auto v = slot->wait_for(timeout);
    if (!v) return HmiError::timeout();
    return result_of(v);
}

std::optional<HmiError> check_payload(std::size_t needed, std::size_t got) {
    if (got >= needed) return std::nullopt;
    VLOG_ERROR(kHandleTarget, "Malformed response", log::display("expected", static_cast<std::uint64_t>(needed)),
               log::display("got", static_cast<std::uint64_t>(got)));
    return HmiError::malformed_response();
}

Result<Unit> caster_null(proto::Message&&, std::uint16_t, std::uint16_t) { return Unit{}; }

Result<bool> caster_bit(proto::Message&& reply, std::uint16_t first, std::uint16_t) {
    auto p = reply.payload();
    if (auto e = check_payload(1, p.size())) return std::move(*e);
    return proto::payload_bit(p, first % 8);
}

Result<std::vector<bool>> caster_bits(proto::Message&& reply, std::uint16_t first, std::uint16_t second) {
    auto p = reply.payload();
    // This is the number of bytes needed to reach bit first+second-1, rounded up and summed as
    // size_t. For example, first 3 and second 10 need (3+10+7)/8 = 2 bytes, and bits 3 to 12 are
    // read.
    const std::size_t needed = (static_cast<std::size_t>(first) + second + 7) / 8;
    if (auto e = check_payload(needed, p.size())) return std::move(*e);
    std::vector<bool> out(second);
    for (std::size_t k = 0; k < second; ++k) out[k] = proto::payload_bit(p, first + k);
    return out;
}

Result<std::int16_t> caster_word(proto::Message&& reply, std::uint16_t, std::uint16_t) {
    auto p = reply.payload();
    if (auto e = check_payload(2, p.size())) return std::move(*e);
    return proto::payload_word(p, 0);
}

Result<std::vector<std::int16_t>> caster_words(proto::Message&& reply, std::uint16_t, std::uint16_t second) {
    auto p = reply.payload();
    // Each word takes two payload bytes, so second 5 needs 10 bytes. The words are read from
    // offset 0 whatever first is.
    if (auto e = check_payload(2 * static_cast<std::size_t>(second), p.size())) return std::move(*e);
    std::vector<std::int16_t> out(second);
    for (std::size_t k = 0; k < second; ++k) out[k] = proto::payload_word(p, k);
    return out;
}

}  // namespace velmora::hmi
