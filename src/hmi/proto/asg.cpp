// ASG value layouts: decoders, encoders and text forms driven by the field tables of asg.hpp.
#include "hmi/proto/asg.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kit/bytes.hpp"
#include "kit/float_text.hpp"
#include "log/logging.hpp"

namespace velmora::hmi::asg {

namespace {

using Cursor = bytes::LittleReader;
using Out = bytes::LittleWriter;

// ---------------------------------------------------------------------------------------------
// Scalar decoders

template <class T>
DecodeResult<T> unpack_scalar(ByteView bytes, const char* message) {
    // With too few bytes, this logs the caller's message with the length received and fails. Extra
    // bytes are left alone: consumed is always sizeof(T).
    if (bytes.size() < sizeof(T)) {
        VLOG_ERROR(kAsgTarget, message, log::display("got", bytes.size()));
        return std::nullopt;
    }
    return Decoded<T>{Cursor(bytes.data(), bytes.size()).get<T>(), sizeof(T)};
}

// The first zero byte of a field, or its end.
std::size_t text_end(ByteView field) {
    // A field with no zero byte is taken whole. Otherwise the text stops at the first zero, even
    // when nonzero bytes follow it.
    auto it = std::find(field.begin(), field.end(), std::uint8_t{0});
    return static_cast<std::size_t>(it - field.begin());
}

bool admit_partial(ByteView bytes, std::size_t start_offset, std::size_t view_size, std::size_t limit) {
    // start_offset + view_size > limit, without the sum wrapping for huge offsets.
    if (view_size > bytes.size() || view_size > limit || start_offset > limit - view_size) {
        VLOG_ERROR(kAsgTarget, "Malformed response: cannot partial unpack", log::display("view_size", view_size),
                   log::display("src_len", bytes.size()), log::display("start_offset", start_offset));
        return false;
    }
    return true;
}

// The limit on where a partial string, position or alarm view may end, and the least size of the
// zeroed image that partial records are decoded from.
constexpr std::size_t kImageSize = 80;

// ---------------------------------------------------------------------------------------------
// Field table walkers

template <class E>
constexpr std::uint16_t max_code() {
    // The highest code a Code field accepts: 0 to 2 for ProgramState and 0 to 1 for every other
    // code enum. decode_field rejects anything larger.
    if constexpr (std::is_same_v<E, ProgramState>) {
        return 2;
    } else {
        return 1;
    }
}

template <class T, class W>
constexpr std::size_t form_size() {
    // The number of bytes each wire form occupies. Text<N> gets its N by matching a null pointer
    // of its type against a templated lambda, so Text<16> gives 16.
    if constexpr (std::is_same_v<W, wire::F32>) {
        return 4;
    } else if constexpr (std::is_same_v<W, wire::I16> || std::is_same_v<W, wire::Code> ||
                         std::is_same_v<W, wire::Flag>) {
        return 2;
    } else if constexpr (std::is_same_v<W, wire::U16x3>) {
        return 6;
    } else if constexpr (std::is_same_v<W, wire::Nested>) {
        return Layout<T>::size;
    } else {
        return []<std::size_t N>(wire::Text<N>*) { return N; }(static_cast<W*>(nullptr));
    }
}

template <class R>
constexpr std::size_t table_size() {
    // Folds form_size over every field of R's table. The static_asserts below then check at
    // compile time that each table adds up to its declared or expected size.
    return std::apply(
        [](auto... f) { return (form_size<typename decltype(f)::type, typename decltype(f)::form>() + ... + 0); },
        Layout<R>::fields);
}
static_assert(table_size<CartesianData>() == Layout<CartesianData>::size);
static_assert(table_size<JointData>() == Layout<JointData>::size);
static_assert(table_size<FrameData>() == Layout<FrameData>::size);
static_assert(table_size<PositionData>() == 100);
static_assert(table_size<TimeData>() == 12);
static_assert(table_size<AlarmData>() == 200);
static_assert(table_size<ProgramStatus>() == 36);

template <class R>
bool decode_record(ByteView bytes, std::size_t& off, R& out);

// Decodes one field at `off` from the bytes that remain; advances `off` by what it consumed.
template <class F>
bool decode_field(ByteView bytes, std::size_t& off, typename F::record& rec, const F& f) {
    using T = typename F::type;
    using W = typename F::form;
    ByteView rest = bytes.subspan(off);
    // take moves a decoded value into the member and advances off by what was consumed. An empty
    // result fails the record and leaves off where it was.
    auto take = [&](auto d, auto& dst) {
        if (!d) return false;
        dst = d->value;
        off += d->consumed;
        return true;
    };
    if constexpr (std::is_same_v<W, wire::F32>) {
        return take(unpack_f32(rest), rec.*f.member);
    } else if constexpr (std::is_same_v<W, wire::I16>) {
        return take(unpack_i16(rest), rec.*f.member);
    } else if constexpr (std::is_same_v<W, wire::Code>) {
        // Severity codes travel signed and pass only if severity_from_code accepts them. Other
        // Code fields travel unsigned and are bounded by max_code.
        if constexpr (std::is_same_v<T, AlarmSeverity>) {
            auto d = unpack_i16(rest);
            if (!d) return false;
            auto s = severity_from_code(d->value);
            if (!s) return false;
            rec.*f.member = *s;
            off += d->consumed;
        } else {
            auto d = unpack_u16(rest);
            if (!d) return false;
            // For example, a ProgramState field holding 3, or a FlipState field holding 2, fails
            // the whole record.
            if (d->value > max_code<T>()) return false;
            rec.*f.member = static_cast<T>(d->value);
            off += d->consumed;
        }
        return true;
    } else if constexpr (std::is_same_v<W, wire::Flag>) {
        // The flag is the high byte of its register; the low byte is skipped. Bytes that end at or
        // inside the skipped byte fail like a missing flag.
        ByteView flag = rest.empty() ? rest : rest.subspan(1);
        auto d = unpack_bool(flag);
        if (!d) return false;
        rec.*f.member = d->value;
        // off moves over both the skipped low byte and the flag byte, which is 2 bytes for a whole
        // register.
        off += 1 + d->consumed;
        return true;
    } else if constexpr (std::is_same_v<W, wire::U16x3>) {
        for (auto& v : rec.*f.member) {
            // Each of the three values is read at the current off, which take moves on by 2, so
            // the values lie back to back in 6 bytes.
            if (!take(unpack_u16(bytes.subspan(off)), v)) return false;
        }
        return true;
    } else if constexpr (std::is_same_v<W, wire::Nested>) {
        // A nested record is decoded from the same view, sharing off with the outer walk, so its
        // fields continue right after the preceding ones.
        return decode_record(bytes, off, rec.*f.member);
    } else {
        constexpr std::size_t width = form_size<T, W>();
        // An 80-byte text field uses the full String decoder. A narrower field is decoded as a
        // partial string of exactly its width from offset 0, which also stops at the first zero
        // and needs the whole width to be present.
        if constexpr (width == 80) {
            return take(unpack_string(rest), rec.*f.member);
        } else {
            return take(partial_unpack_string(rest, 0, width), rec.*f.member);
        }
    }
}

template <class R>
bool decode_record(ByteView bytes, std::size_t& off, R& out) {
    return std::apply([&](const auto&... f) { return (decode_field(bytes, off, out, f) && ...); },
                      Layout<R>::fields);
}

template <class R>
DecodeResult<R> unpack_record(ByteView bytes) {
    // Fields are decoded in table order into a default-constructed R, and any failure discards it.
    // consumed reports the layout size rather than a count of the bytes read.
    R out;
    std::size_t off = 0;
    if (!decode_record(bytes, off, out)) return std::nullopt;
    return Decoded<R>{std::move(out), Layout<R>::size};
}

void put_text(Out& out, const std::string& text, std::size_t width) {
    // Text longer than width is cut to width bytes, and shorter text is zero-padded, so "AB" in
    // width 4 gives A, B, 0, 0. Text exactly width long gets no terminating zero.
    const std::size_t n = std::min(text.size(), width);
    out.put_bytes(text.data(), n);
    for (std::size_t i = n; i < width; ++i) out.put(std::uint8_t{0});
}

template <class R>
void encode_record(Out& out, const R& rec);

template <class F>
void encode_field(Out& out, const typename F::record& rec, const F& f) {
    using T = typename F::type;
    using W = typename F::form;
    const T& v = rec.*f.member;
    if constexpr (std::is_same_v<W, wire::F32> || std::is_same_v<W, wire::I16>) {
        // Fields are written in table order with the same widths decode_field reads, so a record
        // that is encoded and then decoded comes back field for field.
        out.put(v);
    } else if constexpr (std::is_same_v<W, wire::Code>) {
        // Enum fields are written as their underlying value in 16 bits, the form decode_field
        // reads back and checks against max_code or severity_from_code.
        out.put(static_cast<std::uint16_t>(v));
    } else if constexpr (std::is_same_v<W, wire::Flag>) {
        // The low byte is zero and the flag sits in the high byte, matching the byte decode_field
        // skips.
        out.put(std::uint8_t{0}).put(static_cast<std::uint8_t>(v ? 1 : 0));
    } else if constexpr (std::is_same_v<W, wire::U16x3>) {
        out.put(v);
    } else if constexpr (std::is_same_v<W, wire::Nested>) {
        encode_record(out, v);
    } else {
        put_text(out, v, form_size<T, W>());
    }
}

template <class R>
void encode_record(Out& out, const R& rec) {
    std::apply([&](const auto&... f) { (encode_field(out, rec, f), ...); }, Layout<R>::fields);
}

template <class R>
std::string record_text(const R& rec);

template <class F>
void field_text(std::string& out, const typename F::record& rec, const F& f) {
    using T = typename F::type;
    using W = typename F::form;
    const T& v = rec.*f.member;
    if constexpr (std::is_same_v<W, wire::F32>) {
        // Floats use the same short form as format_f32, so the record text and the ASG entry text
        // print numbers alike.
        out += format_f32(v);
    } else if constexpr (std::is_same_v<W, wire::I16>) {
        out += std::to_string(v);
    } else if constexpr (std::is_same_v<W, wire::Code>) {
        out += member_name(v);
    } else if constexpr (std::is_same_v<W, wire::Flag>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_same_v<W, wire::U16x3>) {
        out += "[" + std::to_string(v[0]) + ", " + std::to_string(v[1]) + ", " + std::to_string(v[2]) + "]";
    } else if constexpr (std::is_same_v<W, wire::Nested>) {
        out += record_text(v);
    } else {
        out += v;
    }
}

template <class R>
std::string record_text(const R& rec) {
    std::string out = Layout<R>::name;
    out += " { ";
    bool first = true;
    std::apply(
        [&](const auto&... f) {
            ((out += (first ? "" : ", "), first = false, out += f.name, out += ": ", field_text(out, rec, f)), ...);
        },
        Layout<R>::fields);
    out += " }";
    return out;
}

template <class R>
DecodeResult<R> partial_record(ByteView bytes, std::size_t start_offset, std::size_t view_size, std::size_t limit) {
    if (!admit_partial(bytes, start_offset, view_size, limit)) return std::nullopt;
    // The view is copied into a zeroed image of the whole record at start_offset, and the whole
    // image is decoded, so fields outside the view read as zeros. The image is at least
    // kImageSize, so any offset admitted against kImageSize or the record's own size fits inside
    // it. consumed reports view_size.
    std::array<std::uint8_t, std::max(Layout<R>::size, kImageSize)> image{};
    std::memcpy(image.data() + start_offset, bytes.data(), view_size);
    auto d = unpack_record<R>(ByteView(image.data(), image.size()));
    if (!d) return std::nullopt;
    return Decoded<R>{std::move(d->value), view_size};
}

// A scalar from a zeroed 4-byte image holding the view at `start_offset`.
template <class T>
DecodeResult<T> partial_scalar(ByteView bytes, std::size_t start_offset, std::size_t view_size) {
    // The limit works out to sizeof(T): an i16 view must end by byte 2, and a two-byte view at
    // offset 2 of an i32 fills its bytes 2 and 3 while the rest stay zero.
    if (!admit_partial(bytes, start_offset, view_size, std::min(sizeof(T), kImageSize))) return std::nullopt;
    std::array<std::uint8_t, sizeof(T)> image{};
    std::memcpy(image.data() + start_offset, bytes.data(), view_size);
    return Decoded<T>{Cursor(image.data(), image.size()).get<T>(), view_size};
}

std::optional<AsgValue> full_item(AsgTag tag, ByteView bytes) {
    auto wrap = [](auto d) -> std::optional<AsgValue> {
        if (!d) return std::nullopt;
        // Constructing in place by the decoded type keeps that type as the variant's alternative,
        // so an i32 decode yields an Integer value and a float decode yields a Real one.
        return AsgValue(std::in_place_type<decltype(d->value)>, std::move(d->value));
    };
    switch (tag) {
        case AsgTag::Integer: return wrap(unpack_i32(bytes));
        // Short, Byte and Bool are all read as a 4-byte integer and narrowed. An integer of 70000
        // gives Short 4464, and for Bool any nonzero value is true.
        case AsgTag::Short:
            if (auto d = unpack_i32(bytes)) return AsgValue(static_cast<std::int16_t>(d->value));
            return std::nullopt;
        case AsgTag::Byte:
            if (auto d = unpack_i32(bytes)) return AsgValue(static_cast<std::int8_t>(d->value));
            return std::nullopt;
        case AsgTag::Real: return wrap(unpack_f32(bytes));
        case AsgTag::Bool:
            if (auto d = unpack_i32(bytes)) return AsgValue(d->value != 0);
            return std::nullopt;
        case AsgTag::String: return wrap(unpack_string(bytes));
        case AsgTag::Position: return wrap(unpack_position(bytes));
        case AsgTag::Alarm: return wrap(unpack_alarm(bytes));
        case AsgTag::Program: return wrap(unpack_program(bytes));
    }
    return std::nullopt;
}

std::optional<AsgValue> partial_item(AsgTag tag, ByteView bytes, std::size_t start, std::size_t view) {
    auto wrap = [](auto d) -> std::optional<AsgValue> {
        if (!d) return std::nullopt;
        return AsgValue(std::in_place_type<decltype(d->value)>, std::move(d->value));
    };
    switch (tag) {
        case AsgTag::Integer: return wrap(partial_unpack_i32(bytes, start, view));
        // A partial Short reads an i16 image, while a partial Byte or Bool still reads an i32
        // image and narrows it afterwards.
        case AsgTag::Short: return wrap(partial_unpack_i16(bytes, start, view));
        case AsgTag::Byte:
            if (auto d = partial_unpack_i32(bytes, start, view)) return AsgValue(static_cast<std::int8_t>(d->value));
            return std::nullopt;
        case AsgTag::Real: return wrap(partial_unpack_f32(bytes, start, view));
        case AsgTag::Bool:
            if (auto d = partial_unpack_i32(bytes, start, view)) return AsgValue(d->value != 0);
            return std::nullopt;
        case AsgTag::String: return wrap(partial_unpack_string(bytes, start, view));
        case AsgTag::Position: return wrap(partial_unpack_position(bytes, start, view));
        case AsgTag::Alarm: return wrap(partial_unpack_alarm(bytes, start, view));
        case AsgTag::Program: return wrap(partial_unpack_program(bytes, start, view));
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

const char* tag_name(AsgTag tag) {
    switch (tag) {
        case AsgTag::Integer: return "Integer";
        case AsgTag::Short: return "Short";
        case AsgTag::Byte: return "Byte";
        case AsgTag::Real: return "Real";
        case AsgTag::Bool: return "Bool";
        case AsgTag::String: return "String";
        case AsgTag::Position: return "Position";
        case AsgTag::Alarm: return "Alarm";
        case AsgTag::Program: return "Program";
    }
    return "?";
}

// The wire size of one value: 80 for strings, the layout size for records, and 4 for every other
// tag. Short, Byte and Bool count as 4 here because pack writes them as 32-bit integers.
std::size_t value_bytes(AsgTag tag) {
    switch (tag) {
        case AsgTag::String: return 80;
        case AsgTag::Position: return Layout<PositionData>::size;
        case AsgTag::Alarm: return Layout<AlarmData>::size;
        case AsgTag::Program: return Layout<ProgramStatus>::size;
        default: return 4;
    }
}

const char* member_name(FlipState v) { return v == FlipState::Flipped ? "Flipped" : "Unflipped"; }
const char* member_name(LeftRight v) { return v == LeftRight::Left ? "Left" : "Right"; }
const char* member_name(UpDown v) { return v == UpDown::Up ? "Up" : "Down"; }
const char* member_name(FrontBack v) { return v == FrontBack::Front ? "Front" : "Back"; }
const char* member_name(ProgramState v) {
    switch (v) {
        case ProgramState::Aborted: return "Aborted";
        case ProgramState::Paused: return "Paused";
        case ProgramState::Running: return "Running";
    }
    return "?";
}
const char* member_name(AlarmSeverity v) {
    switch (v) {
        case AlarmSeverity::None: return "None";
        case AlarmSeverity::Warning: return "Warning";
        case AlarmSeverity::PauseLocal: return "PauseLocal";
        case AlarmSeverity::PauseGlobal: return "PauseGlobal";
        case AlarmSeverity::StopLocal: return "StopLocal";
        case AlarmSeverity::StopGlobal: return "StopGlobal";
        case AlarmSeverity::ServoAlarm: return "ServoAlarm";
        case AlarmSeverity::AbortLocal: return "AbortLocal";
        case AlarmSeverity::AbortGlobal: return "AbortGlobal";
        case AlarmSeverity::ServoAlarm2: return "ServoAlarm2";
        case AlarmSeverity::SystemAlarm: return "SystemAlarm";
    }
    return "?";
}

std::optional<AlarmSeverity> severity_from_code(std::int16_t code) {
    // The code is compared as unsigned, so a negative code matches none of the cases. Only the
    // listed codes convert, each to the enumerator of the same value.
    switch (static_cast<std::uint16_t>(code)) {
        case 0: case 2: case 6: case 11: case 34: case 38: case 43: case 54: case 58: case 123: case 128:
            return static_cast<AlarmSeverity>(static_cast<std::uint16_t>(code));
        default: return std::nullopt;
    }
}

// ---------------------------------------------------------------------------------------------
// Decoders

DecodeResult<std::int32_t> unpack_i32(ByteView b) {
    return unpack_scalar<std::int32_t>(b, "Malformed response: expected at least 4 bytes for i32");
}
DecodeResult<std::int16_t> unpack_i16(ByteView b) {
    return unpack_scalar<std::int16_t>(b, "Malformed response: expected at least 2 bytes for i16");
}
DecodeResult<std::uint16_t> unpack_u16(ByteView b) {
    return unpack_scalar<std::uint16_t>(b, "Malformed response: expected at least 2 bytes for u16");
}
DecodeResult<float> unpack_f32(ByteView b) {
    return unpack_scalar<float>(b, "Malformed response: expected at least 4 bytes for f32");
}
DecodeResult<bool> unpack_bool(ByteView b) {
    // The only failure is an empty view, so the length reported is always 0.
    if (b.empty()) {
        VLOG_ERROR(kAsgTarget, "Malformed response: expected at least 1 byte for bool", log::display("got", 0));
        return std::nullopt;
    }
    return Decoded<bool>{b[0] != 0, 1};
}

DecodeResult<std::string> unpack_string(ByteView b) {
    if (b.size() < 80) {
        VLOG_ERROR(kAsgTarget, "Malformed response: expected at least 80 bytes for String",
                   log::display("got", b.size()));
        return std::nullopt;
    }
    // Only the first 80 bytes count. The text ends at the first zero within them, and invalid
    // UTF-8 is replaced rather than rejected.
    ByteView field = b.first(80);
    return Decoded<std::string>{utf8_lossy(field.first(text_end(field))), 80};
}

DecodeResult<TimeData> unpack_time(ByteView b) { return unpack_record<TimeData>(b); }
DecodeResult<PositionData> unpack_position(ByteView b) { return unpack_record<PositionData>(b); }
DecodeResult<AlarmData> unpack_alarm(ByteView b) { return unpack_record<AlarmData>(b); }
DecodeResult<ProgramStatus> unpack_program(ByteView b) { return unpack_record<ProgramStatus>(b); }

DecodeResult<std::string> partial_unpack_string(ByteView b, std::size_t start_offset, std::size_t view_size) {
    if (!admit_partial(b, start_offset, view_size, kImageSize)) return std::nullopt;
    // The view is taken from the start of b, not from start_offset. start_offset only bounds where
    // the view may end.
    ByteView view = b.first(view_size);
    return Decoded<std::string>{utf8_lossy(view.first(text_end(view))), view_size};
}
DecodeResult<std::int32_t> partial_unpack_i32(ByteView b, std::size_t s, std::size_t v) {
    return partial_scalar<std::int32_t>(b, s, v);
}
DecodeResult<std::int16_t> partial_unpack_i16(ByteView b, std::size_t s, std::size_t v) {
    return partial_scalar<std::int16_t>(b, s, v);
}
DecodeResult<float> partial_unpack_f32(ByteView b, std::size_t s, std::size_t v) {
    return partial_scalar<float>(b, s, v);
}
DecodeResult<ProgramStatus> partial_unpack_program(ByteView b, std::size_t s, std::size_t v) {
    // Program views are bounded by the record's own size. Position and Alarm views are bounded by
    // kImageSize, although both of those records are larger.
    return partial_record<ProgramStatus>(b, s, v, Layout<ProgramStatus>::size);
}
DecodeResult<PositionData> partial_unpack_position(ByteView b, std::size_t s, std::size_t v) {
    return partial_record<PositionData>(b, s, v, kImageSize);
}
DecodeResult<AlarmData> partial_unpack_alarm(ByteView b, std::size_t s, std::size_t v) {
    return partial_record<AlarmData>(b, s, v, kImageSize);
}

std::optional<AsgValue> decode_item(AsgTag tag, ByteView bytes, std::uint16_t start, std::size_t view_size) {
    // A start of 0 or 1 decodes the whole value. From 2 on, the bytes are a slice placed at offset
    // start within the value.
    if (start >= 2) return partial_item(tag, bytes, start, view_size);
    return full_item(tag, bytes);
}

std::optional<AsgValue> value_from_payload(AsgTag tag, ByteView payload, std::uint16_t start, std::uint16_t len) {
    if (start >= 2) return partial_item(tag, payload, start, len);
    VLOG_DEBUG(kAsgTarget, "Unpacking payload as full sysvar", log::display("len", payload.size()));
    return full_item(tag, payload);
}

std::optional<std::vector<AsgValue>> values_from_payload(AsgTag tag, std::size_t count, ByteView payload,
                                                         std::uint16_t start, std::uint16_t len) {
    VLOG_TRACE(kAsgTarget, "Decoding ASG items", log::display("item_count", count), log::display("member_count", len));
    // Each item spans len 16-bit registers, so it takes 2*len bytes. For example, 3 items of len 2
    // need 12 bytes, with item i at offset 4*i. Extra payload bytes are ignored, and one failed
    // item fails the whole list.
    const std::size_t item = 2 * static_cast<std::size_t>(len);
    const std::size_t expected = count * item;
    if (payload.size() < expected) {
        VLOG_ERROR(kAsgTarget, "Malformed response for ASG items", log::display("expected", expected),
                   log::display("item_count", count), log::display("got", payload.size()));
        return std::nullopt;
    }
    std::vector<AsgValue> out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The slice is exactly item bytes long, and that length is also passed as the view size
        // when the item is decoded partially.
        auto v = decode_item(tag, payload.subspan(i * item, item), start, item);
        if (!v) return std::nullopt;
        out.push_back(std::move(*v));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Packing

std::vector<std::uint8_t> pack(const AsgValue& value) {
    // The buffer is sized from the value's tag and starts zero-filled, so text padding and any
    // bytes a record does not write stay zero.
    std::vector<std::uint8_t> bytes(value_bytes(tag_of(value)));
    Out out(bytes.data(), bytes.size());
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                out.put(static_cast<std::int32_t>(v ? 1 : 0));
            } else if constexpr (std::is_integral_v<T>) {
                // For example, a Short or Byte of -1 packs as four 0xFF bytes, and Bool packs as 0
                // or 1 in 32 bits.
                out.put(static_cast<std::int32_t>(v));  // sign-extended
            } else if constexpr (std::is_same_v<T, float>) {
                out.put(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                put_text(out, v, 80);
            } else {
                encode_record(out, v);
            }
        },
        value);
    return bytes;
}

std::vector<std::int16_t> bytes_to_i16(ByteView bytes) {
    // An odd trailing byte is dropped, so 5 bytes give 2 words.
    std::vector<std::int16_t> words(bytes.size() / 2);
    Cursor in(bytes.data(), bytes.size());
    for (auto& w : words) w = in.get<std::int16_t>();
    return words;
}

// ---------------------------------------------------------------------------------------------
// Text

std::string format_f32(float value) {
    std::string out;
    float_text::append_short(out, value);
    return out;
}

std::string to_text(const CartesianData& v) { return record_text(v); }
std::string to_text(const JointData& v) { return record_text(v); }
std::string to_text(const FrameData& v) { return record_text(v); }
std::string to_text(const PositionData& v) { return record_text(v); }
std::string to_text(const TimeData& v) { return record_text(v); }
std::string to_text(const AlarmData& v) { return record_text(v); }
std::string to_text(const ProgramStatus& v) { return record_text(v); }

std::string utf8_lossy(ByteView bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const std::uint8_t b = bytes[i];
        // ASCII bytes are copied through unchanged.
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        // The lead byte sets how many continuation bytes must follow. 0xC0, 0xC1, bytes from 0xF5
        // up and stray continuation bytes are never valid leads, so each of them becomes one
        // replacement.
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            // After E0, ED, F0 and F4 the second byte's range is narrowed, so overlong forms,
            // surrogates and values above the Unicode maximum are rejected.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        // The scan stops at the first byte outside its allowed range, or at the end of the input.
        while (got < need && j < n) {
            const std::uint8_t c = bytes[j];
            const std::uint8_t clo = got == 0 ? lo : 0x80;
            const std::uint8_t chi = got == 0 ? hi : 0xBF;
            if (c < clo || c > chi) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), j - i);
        } else {
            out += kReplacement;  // one replacement for the maximal valid prefix
        }
        // When a sequence is cut short, i moves only past the bytes accepted so far, so the byte
        // that broke it is examined again as a new lead. For example, E2 82 41 gives one
        // replacement and then A.
        i = j;
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Registration entry

std::string to_text(const AsgEntry& e) {
    // The multiplier goes through format_f32, so it prints exactly as it appears in the SETASG
    // command.
    return "AsgEntry { address: " + std::to_string(e.address) + ", size: " + std::to_string(e.size) +
           ", var_name: " + e.var_name + ", var_slice_range: (" + std::to_string(e.var_slice_range.start) + ", " +
           std::to_string(e.var_slice_range.len) + "), multiply: " + format_f32(e.multiply) +
           ", tag: " + tag_name(e.tag) + " }";
}

std::string setasg_command(const AsgEntry& e) {
    // The fields are separated by single spaces in the order address, size, variable name,
    // multiplier. var_slice_range and tag are not part of the command.
    return "SETASG " + std::to_string(e.address) + " " + std::to_string(e.size) + " " + e.var_name + " " +
           format_f32(e.multiply);
}

}  // namespace velmora::hmi::asg
