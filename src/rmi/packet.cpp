/*
 * Implements the request and reply envelopes SendPacket and ResponsePacket: their names, echoes,
 * JSON, the request line and reply reading. Both envelopes hold a Communication, Command or
 * Instruction family packet at indices 0 to 2, or Never, and visit_family dispatches on that
 * index. The feature-gate check first asks, once per request type, whether any lock row could
 * apply, and only then lists the keys the request actually writes. Compile-time checks over every
 * family's records guard the float and ErrorID widths that the writer and the readers depend on.
 */
#include "rmi/packet.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <type_traits>

#include "log/logging.hpp"

namespace velmora::rmi {

namespace {

// Error texts that to_json returns, and that pretty() shows in place of JSON, when the envelope
// holds Never.
constexpr const char* kSendNever = "the enum variant SendPacket::Never cannot be serialized";
constexpr const char* kResponseNever = "the enum variant ResponsePacket::Never cannot be serialized";

// Calls f with the held family packet; `never` for Never.
template <class Env, class F, class N>
auto visit_family(const Env& p, F&& f, N never) {
    // Any index past 2 is Never and returns `never` as given. Auto return deduction needs one type
    // for every branch, so f must return the same type as never.
    switch (p.index()) {
        case 0: return f(std::get<0>(p));
        case 1: return f(std::get<1>(p));
        case 2: return f(std::get<2>(p));
        default: return never;
    }
}

template <class Env>
std::optional<json::Value> envelope_json(const Env& p, const char* never_text, std::string& error) {
    auto v = visit_family(p, [](const auto& f) { return std::optional<json::Value>(proto::serialize(f)); },
                          std::optional<json::Value>());
    // Never yields nullopt and sets error; on success, error is left untouched.
    if (!v) error = never_text;
    return v;
}

template <class Env>
std::string envelope_pretty(const Env& p, const char* never_text) {
    std::string error;
    auto v = envelope_json(p, never_text, error);
    // pretty() always returns text: for Never, the text is the error message itself.
    return v ? json::to_pretty(*v) : error;
}

}  // namespace

namespace {

// The motion group of a record that has one.
template <class T>
std::optional<std::uint8_t> group_of(const T& r) {
    // The requires-expression keeps the member access out of records without a group, and those
    // records give nullopt.
    if constexpr (requires { r.group; }) return r.group;
    return std::nullopt;
}

}  // namespace

RequestEcho echo_of(const SendPacket& p) {
    const auto* command = std::get_if<proto::Command>(&p);
    // Only Command requests carry an echo; Communication, Instruction and Never give an empty one.
    if (command == nullptr) return {};
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            RequestEcho e{std::nullopt, group_of(c)};
            // Reads with a numbered target record that number; every other command leaves it
            // unset.
            if constexpr (std::is_same_v<T, proto::FrcReadDIN>) e.number = c.port_number;
            if constexpr (std::is_same_v<T, proto::FrcReadPositionRegister>) e.number = c.register_number;
            // The frame and tool numbers go out signed; a tool number comes back unsigned.
            if constexpr (std::is_same_v<T, proto::FrcReadUFrameData> || std::is_same_v<T, proto::FrcReadUToolData>)
                e.number = static_cast<std::uint8_t>(c.frame_number);
            return e;
        },
        *command);
}

RequestEcho echo_of(const ResponsePacket& p) {
    const auto* reply = std::get_if<proto::CommandResponse>(&p);
    // Likewise, only Command replies are echoed.
    if (reply == nullptr) return {};
    return std::visit(
        [](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            RequestEcho e{std::nullopt, group_of(r)};
            if constexpr (requires { r.error_id; }) {
                // A reply that reports an error (nonzero error_id) keeps its group but gets no
                // number.
                if (r.error_id != 0) return e;
            }
            if constexpr (std::is_same_v<T, proto::FrcReadDINResponse>) e.number = r.port_number;
            if constexpr (std::is_same_v<T, proto::FrcReadPositionRegisterResponse>)
                e.number = static_cast<std::uint16_t>(r.register_number);
            if constexpr (std::is_same_v<T, proto::FrcReadUFrameDataResponse>)
                e.number = static_cast<std::uint8_t>(r.u_frame_number);
            if constexpr (std::is_same_v<T, proto::FrcReadUToolDataResponse>) e.number = r.utool_number;
            return e;
        },
        *reply);
}

const char* wire_name(const SendPacket& p) {
    // Never gives the empty string, both here and in packet_name.
    return visit_family(p, [](const auto& f) { return proto::packet_name(f); }, "");
}

const char* packet_name(const ResponsePacket& p) {
    return visit_family(p, [](const auto& f) { return proto::packet_name(f); }, "");
}

std::uint32_t error_id(const ResponsePacket& p) {
    // Never reads as error 0, the same value as a reply without an error.
    return visit_family(p, [](const auto& f) { return proto::error_id(f); }, std::uint32_t{0});
}

std::optional<json::Value> to_json(const SendPacket& p, std::string& error) { return envelope_json(p, kSendNever, error); }

namespace {

template <class T>
struct Unwrapped {
    using type = T;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
};

// The most top-level keys a record's line can carry: one per field, a flattened record's own.
template <class R>
constexpr std::size_t max_written() {
    // Counts one key per field, optional fields included. A field with a null key whose type is a
    // described record is flattened and adds that record's own count: two plain fields plus a
    // flattened record of three count 5.
    std::size_t n = 0;
    proto::for_each_field<R>([&](const auto& f, auto) {
        using T = typename std::decay_t<decltype(f)>::type;
        using V = typename Unwrapped<T>::type;
        if constexpr (proto::Described<V>) {
            if (f.key == nullptr) {
                n += max_written<V>();
                return;
            }
        }
        ++n;
    });
    return n;
}

template <class S>
constexpr std::size_t max_written_of() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        // The largest count over every alternative of the variant S.
        return std::max({max_written<std::variant_alternative_t<I, S>>()...});
    }(std::make_index_sequence<std::variant_size_v<S>>{});
}

// Whether every float a record of R carries, its member records' included, is one Python can
// set only to a value the controller can take (proto::finite_floats_v): the line writer has no
// way to refuse one, and writes a value that is not finite as null.
template <class R>
constexpr bool floats_checked() {
    // A float field fails unless R itself has finite_floats_v; member records are checked
    // recursively against their own flag.
    bool checked = true;
    proto::for_each_field<R>([&](const auto& f, auto) {
        using V = typename Unwrapped<typename std::decay_t<decltype(f)>::type>::type;
        if constexpr (std::is_same_v<V, float>) {
            if (!proto::finite_floats_v<R>) checked = false;
        } else if constexpr (proto::Described<V>) {
            if (!floats_checked<V>()) checked = false;
        }
    });
    return checked;
}
template <class S>
constexpr bool floats_checked_of() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (floats_checked<std::variant_alternative_t<I, S>>() && ...);
    }(std::make_index_sequence<std::variant_size_v<S>>{});
}
// Applies to every record of the Command and Instruction request families.
static_assert(floats_checked_of<proto::Command>() && floats_checked_of<proto::Instruction>(),
              "a request's float that Python may set to a value that is not finite: give its record "
              "proto::finite_floats_v");

// Whether the "ErrorID" of every reply record reads the controller's whole number: its error
// numbers run from 2556929 up, and a narrower field would fail the reply as unreadable instead
// of raising the controller's error.
template <class R>
constexpr bool error_id_whole() {
    bool whole = true;
    proto::for_each_field<R>([&](const auto& f, auto) {
        using V = typename Unwrapped<typename std::decay_t<decltype(f)>::type>::type;
        // A field keyed "ErrorID" must be uint32_t, optional or not. A flattened field has a null
        // key, which compares as the empty string and never matches.
        if (std::string_view(f.key == nullptr ? "" : f.key) == "ErrorID" && !std::is_same_v<V, std::uint32_t>)
            whole = false;
    });
    return whole;
}
template <class S>
constexpr bool error_ids_whole_of() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return (error_id_whole<std::variant_alternative_t<I, S>>() && ...);
    }(std::make_index_sequence<std::variant_size_v<S>>{});
}
static_assert(error_ids_whole_of<proto::CommandResponse>() && error_ids_whole_of<proto::InstructionResponse>() &&
                  error_ids_whole_of<proto::CommunicationResponse>(),
              "a reply's \"ErrorID\" narrower than 32 bits: the controller's error numbers would not fit");

// Members, and room for the family tags, SequenceID and the wire name.
constexpr std::size_t kMaxPresentKeys =
    std::max({max_written_of<proto::Command>(), max_written_of<proto::Instruction>()}) + 5;

// Every key a record of R can carry, set or not, and its wire name.
template <class R>
void keys_of(std::array<std::string_view, kMaxPresentKeys>& keys, std::size_t& n) {
    // Walks the same fields as max_written, so it adds at most max_written<R>() keys. The 5 spare
    // slots of kMaxPresentKeys hold the four family tags and the wire name that may_be_gated adds.
    proto::for_each_field<R>([&](const auto& f, auto) {
        using V = typename Unwrapped<typename std::decay_t<decltype(f)>::type>::type;
        if constexpr (proto::Described<V>) {
            // A flattened record's keys take the place of its own field.
            if (f.key == nullptr) return keys_of<V>(keys, n);
        }
        keys[n++] = f.key;
    });
}

// Whether a lock row may apply to a request of type R at all: most requests carry no key a row
// names, and pass every gate without their keys being listed.
template <class R>
bool may_be_gated() {
    // Computed once per request type, on the first call. The list holds all four tags, every key
    // whether set or not, and the wire name last: an upper bound on what a request of R can carry.
    // If no row matches it, no request of R can fail a gate.
    static const bool gated = [] {
        std::array<std::string_view, kMaxPresentKeys> keys;
        std::size_t n = 0;
        for (const char* tag : {"Communication", "Command", "Instruction", "SequenceID"}) keys[n++] = tag;
        keys_of<R>(keys, n);
        keys[n++] = proto::Record<R>::wire_name;
        return feature_gates::any_row_for(std::span<const std::string_view>(keys.data(), n));
    }();
    return gated;
}

}  // namespace

std::optional<FeatureGateFailure> check_feature_gates(const SendPacket& p, std::uint8_t major_version,
                                                      std::span<const std::uint16_t> options) {
    // Never counts as ungated and always passes.
    const bool gated = visit_family(
        p,
        [](const auto& family) {
            return std::visit([](const auto& r) { return may_be_gated<std::decay_t<decltype(r)>>(); }, family);
        },
        false);
    if (!gated) return std::nullopt;
    // From here on, only the keys the request actually writes are listed: its family tag,
    // SequenceID for instructions, each written member, and the wire name last, as check_keys
    // expects.
    std::array<std::string_view, kMaxPresentKeys> keys;
    std::size_t n = 0;
    // for_each_written passes each key with its value; only the key is kept.
    auto add = [&](const char* key, const auto&) { keys[n++] = key; };
    switch (p.index()) {
        case 0: keys[n++] = "Communication"; break;
        case 1:
            keys[n++] = "Command";
            std::visit([&](const auto& rec) { proto::for_each_written(rec, add); }, std::get<1>(p));
            break;
        case 2:
            keys[n++] = "Instruction";
            keys[n++] = "SequenceID";
            std::visit([&](const auto& rec) { proto::for_each_written(rec, add); }, std::get<2>(p));
            break;
        default: break;
    }
    keys[n++] = wire_name(p);
    return feature_gates::check_keys(std::span<const std::string_view>(keys.data(), n), major_version, options);
}

bool write_request_line(const SendPacket& p, std::string& out) {
    // Never writes nothing and returns false; otherwise the compact JSON and CRLF are appended to
    // out, which is not cleared.
    if (std::holds_alternative<NeverPacket>(p)) return false;
    visit_family(p, [&out](const auto& f) { proto::write_compact(f, out); return 0; }, 0);
    out.append("\r\n", 2);
    return true;
}

std::string pretty(const SendPacket& p) { return envelope_pretty(p, kSendNever); }
std::string pretty(const ResponsePacket& p) { return envelope_pretty(p, kResponseNever); }

// Turns an unreadable reply line into an error. If the line starts with an object whose "Command"
// is "Unknown" and whose ErrorID reads as a nonzero u32, the controller's error is logged and
// returned as a protocol error. Otherwise, including for a zero or unreadable ErrorID, the given
// JSON error is returned.
RmiError unreadable_reply_error(std::string_view line, std::string json_error, const char* expected) {
    std::size_t end = 0;
    std::string ignored;
    auto value = json::parse_leading(line, end, ignored);
    // find gives nullptr for anything but an object, so a non-object line falls through to the
    // JSON error.
    const json::Value* command = value ? value->find("Command") : nullptr;
    const json::Value* id = value ? value->find("ErrorID") : nullptr;
    if (command && command->is_string() && command->string() == "Unknown" && id) {
        if (auto n = json::read_u32(*id, ignored); n && *n != 0) {
            RmiProtocolError pe{*n};
            VLOG_ERROR("velmora::rmi::rmi_handle", "RMI response error", log::display("packet", expected),
                       log::display("error", pe.display()));
            return RmiError::protocol(pe);
        }
    }
    return RmiError::json(std::move(json_error));
}

std::optional<ResponsePacket> read_response_packet(std::string_view line, std::string& error,
                                                   std::string_view expected, std::string_view also_expected) {
    // Tries the typed line readers first: expected before also_expected, and a command reply
    // before an instruction reply for each name. Empty names are skipped, and a hit returns
    // without the general parse below.
    for (const std::string_view name : {expected, also_expected}) {
        if (name.empty()) continue;
        if (auto r = proto::read_command_response_line(line, name))
            return ResponsePacket(std::in_place_index<1>, std::move(*r));
        if (auto i = proto::read_instruction_response_line(line, name))
            return ResponsePacket(std::in_place_index<2>, std::move(*i));
    }
    std::size_t end = 0;
    // A parse failure leaves its message in error and returns nullopt.
    auto value = json::parse_leading(line, end, error);
    if (!value) return std::nullopt;
    std::optional<ResponsePacket> packet;
    std::string ignored;
    // An object without a family's tag cannot be read as that family: skip the try.
    auto may_be = [&](std::string_view tag) { return !value->is_object() || value->find(tag) != nullptr; };
    std::optional<proto::CommunicationResponse> c;
    std::optional<proto::CommandResponse> r;
    if (may_be("Communication") && (c = proto::read_communication_response(*value, ignored))) {
        packet.emplace(std::in_place_index<0>, std::move(*c));
    } else if (may_be("Command") && (r = proto::read_command_response(*value, ignored))) {
        packet.emplace(std::in_place_index<1>, std::move(*r));
    } else if (auto i = proto::read_instruction_response(*value, ignored)) {
        packet.emplace(std::in_place_index<2>, std::move(*i));
    } else {
        error = "data did not match any variant of untagged enum ResponsePacket";
        return std::nullopt;
    }
    // Only whitespace may follow the parsed value; anything else fails the read, with the message
    // set by only_whitespace_after.
    if (!json::only_whitespace_after(line, end, error)) return std::nullopt;
    return packet;
}

}  // namespace velmora::rmi
