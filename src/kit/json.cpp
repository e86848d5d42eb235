// The JSON value tree's own members and the typed readers that take fields out of it (json.hpp).
// Number text is json_number.cpp's, parsing json_parse.cpp's, writing json_write.cpp's.
#include "kit/json.hpp"

#include <limits>

#include "kit/json_text.hpp"
#include "kit/narrow.hpp"

namespace velmora::json {

// ---------------------------------------------------------------------------------------------
// Value helpers
// ---------------------------------------------------------------------------------------------

const Value* Value::find(std::string_view key) const {
    // Only objects are searched, and the scan stops at the first matching member, so a key
    // repeated later in the object is never returned here. Readers that must reject duplicates
    // walk object() themselves.
    if (!is_object()) return nullptr;
    for (const auto& [k, val] : object())
        if (k == key) return &val;
    return nullptr;
}

std::string Value::describe() const {
    std::string s;
    // Each alternative of the storage variant has its own branch, checked in variant order. The
    // final else can only be Object, because every other alternative is tested before it.
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) {
                s = "null";
            } else if constexpr (std::is_same_v<T, bool>) {
                s = x ? "boolean `true`" : "boolean `false`";
            } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
                s = "integer `";
                // Both integer sign classes print the same way, so a parsed 5 and a parsed -5 read
                // "integer `5`" and "integer `-5`".
                text::append_int(s, x);
                s += "`";
            } else if constexpr (std::is_same_v<T, double>) {
                s = "floating point `";
                // Uses the wire layout, so 1.0 prints as "floating point `1.0`" (digits "1",
                // exponent 0, then ".0") and 1e20 prints as "floating point `1e20`".
                format_wire_float(x, s);
                s += "`";
            } else if constexpr (std::is_same_v<T, std::string>) {
                s = "string ";
                text::append_quoted(s, x);
            } else if constexpr (std::is_same_v<T, Array>) {
                s = "sequence";
            } else {
                s = "map";
            }
        },
        v);
    return s;
}

// Non-negative values go into the unsigned alternative, the same sign class the parser gives. For
// example, integer(5) holds uint64 5 and integer(-5) holds int64 -5.
Value integer(std::int64_t i) { return i < 0 ? Value(i) : Value(static_cast<std::uint64_t>(i)); }
Value uinteger(std::uint64_t u) { return Value(u); }

// ---------------------------------------------------------------------------------------------
// Typed field readers
// ---------------------------------------------------------------------------------------------

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_type(const Value& found, std::string_view expected) {
    return "invalid type: " + found.describe() + ", expected " + std::string(expected);
}
std::string invalid_value(const Value& found, std::string_view expected) {
    return "invalid value: " + found.describe() + ", expected " + std::string(expected);
}

namespace {

template <typename I>
std::optional<I> read_int(const Value& v, const char* type_name, std::string& error) {
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) {
        // For I = u8, 300 is above 255 and fails with "invalid value: integer `300`, expected u8".
        if (*u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(*u);
        error = invalid_value(v, type_name);
        return std::nullopt;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) {
        if constexpr (std::is_signed_v<I>) {
            // For I = i8, -129 is below -128 and is refused. For I = i32, -5 passes and is
            // narrowed.
            if (*i >= std::numeric_limits<I>::min() && *i <= std::numeric_limits<I>::max()) return static_cast<I>(*i);
        }
        error = invalid_value(v, type_name);
        return std::nullopt;
    }
    // Floats are refused even when whole: 1.0 read as u8 gives "invalid type: floating point
    // `1.0`, expected u8".
    error = invalid_type(v, type_name);
    return std::nullopt;
}

}  // namespace

std::optional<float> read_f32(const Value& v, std::string& error) {
    // Any JSON integer is accepted. One above 2^24 may be rounded, since float holds only 24
    // significant bits (16777217 cannot be held exactly).
    if (const auto* u = std::get_if<std::uint64_t>(&v.v)) return static_cast<float>(*u);
    if (const auto* i = std::get_if<std::int64_t>(&v.v)) return static_cast<float>(*i);
    if (const auto* d = std::get_if<double>(&v.v)) return narrow_f32(*d);  // nearest; beyond the range inf
    error = invalid_type(v, "f32");
    return std::nullopt;
}
// Each integer reader differs only in its target type and the name shown in its error text.
std::optional<std::uint8_t> read_u8(const Value& v, std::string& e) { return read_int<std::uint8_t>(v, "u8", e); }
std::optional<std::int8_t> read_i8(const Value& v, std::string& e) { return read_int<std::int8_t>(v, "i8", e); }
std::optional<std::uint16_t> read_u16(const Value& v, std::string& e) { return read_int<std::uint16_t>(v, "u16", e); }
std::optional<std::int16_t> read_i16(const Value& v, std::string& e) { return read_int<std::int16_t>(v, "i16", e); }
std::optional<std::uint32_t> read_u32(const Value& v, std::string& e) { return read_int<std::uint32_t>(v, "u32", e); }
std::optional<std::int32_t> read_i32(const Value& v, std::string& e) { return read_int<std::int32_t>(v, "i32", e); }
std::optional<std::string> read_string(const Value& v, std::string& error) {
    // Only the string alternative is accepted. Numbers and the other kinds are not converted to
    // text.
    if (v.is_string()) return v.string();
    error = invalid_type(v, "a string");
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Struct and tagged readers
// ---------------------------------------------------------------------------------------------

namespace detail {

// read_elements passes the index of the first missing element as `found`. A one-element array for
// a three-field struct Rec gives "invalid length 1, expected struct Rec with 3 elements".
std::string invalid_length_short(std::size_t found, std::string_view struct_name, std::size_t fields) {
    std::string s = "invalid length ";
    text::append_int(s, found);
    s += ", expected struct ";
    s += struct_name;
    s += " with ";
    text::append_int(s, fields);
    s += fields == 1 ? " element" : " elements";
    return s;
}

// Four elements for three fields gives "invalid length 4, expected 3 elements in sequence".
std::string invalid_length_long(std::size_t found, std::size_t fields) {
    std::string s = "invalid length ";
    text::append_int(s, found);
    s += ", expected ";
    text::append_int(s, fields);
    s += fields == 1 ? " element in sequence" : " elements in sequence";
    return s;
}

}  // namespace detail

bool TaggedBody::empty() const {
    // In array form the tag has already been cut off from `elements`. In object form `members`
    // still holds the tag, so it is passed over below.
    if (members == nullptr) return elements.empty();
    for (const auto& m : *members)
        if (m.first != tag_key) return false;
    return true;
}

namespace {

// Maps a tag to its position in `names`. A string is matched against the names in order. An
// unsigned integer is used directly as the index. Negative integers hold the int64 alternative and
// land in "variant identifier".
std::optional<std::size_t> resolve_tag(const Value& tag, std::span<const std::string_view> names,
                                       std::string& error) {
    if (tag.is_string()) {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (tag.string() == names[i]) return i;
        // With names A and B and tag "C", the error reads "unknown variant `C`, expected one of
        // `A`, `B`".
        std::string s = "unknown variant `" + tag.string() + "`, expected ";
        if (names.empty()) {
            s += "no variants";
        } else {
            s += "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i) s += ", ";
                s += "`";
                s += names[i];
                s += "`";
            }
        }
        error = std::move(s);
        return std::nullopt;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&tag.v)) {
        if (*u < names.size()) return static_cast<std::size_t>(*u);
        // With three names and tag 5, the error reads "invalid value: integer `5`, expected
        // variant index 0 <= i < 3".
        std::string expected = "variant index 0 <= i < ";
        text::append_int(expected, names.size());
        error = invalid_value(tag, expected);
        return std::nullopt;
    }
    error = invalid_type(tag, "variant identifier");
    return std::nullopt;
}

}  // namespace

std::optional<TaggedBody> read_tag(const Value& value, std::string_view tag_key, std::string_view enum_name,
                                   std::span<const std::string_view> names, std::string& error) {
    TaggedBody body;
    body.tag_key = tag_key;
    if (value.is_object()) {
        const Object& o = value.object();
        bool seen = false;
        for (const auto& [k, v] : o) {
            if (k != tag_key) continue;
            // Scanning goes on past the first tag so a repeat can be refused. Because each tag is
            // resolved when met, an unknown first tag fails before any repeat is found.
            if (seen) {
                error = duplicate_field(tag_key);
                return std::nullopt;
            }
            seen = true;
            auto idx = resolve_tag(v, names, error);
            if (!idx) return std::nullopt;
            body.index = *idx;
        }
        if (!seen) {
            error = missing_field(tag_key);
            return std::nullopt;
        }
        // Points into `value`'s own object, so the TaggedBody must not outlive `value`. The tag
        // stays among the members, and read_body skips it by tag_key.
        body.members = &o;
        return body;
    }
    if (value.is_array()) {
        const Array& a = value.array();
        // An empty array has no slot for a tag, so it gets the same error as an object with no tag
        // member.
        if (a.empty()) {
            error = missing_field(tag_key);
            return std::nullopt;
        }
        auto idx = resolve_tag(a[0], names, error);
        if (!idx) return std::nullopt;
        body.index = *idx;
        // A view into `a` that starts after the tag, so element 0 of the body is the array's
        // element 1.
        body.elements = std::span<const Value>(a).subspan(1);
        return body;
    }
    error = invalid_type(value, std::string("internally tagged enum ").append(enum_name));
    return std::nullopt;
}

bool read_unit_body(const TaggedBody& body, std::string_view struct_name, std::string& error) {
    // In object form, any member besides the tag makes this fail: {"Command":"X","a":1} gives
    // "invalid type: map, expected unit struct X".
    if (body.empty()) return true;
    error = std::string("invalid type: ") + (body.is_object() ? "map" : "sequence") + ", expected unit struct " +
            std::string(struct_name);
    return false;
}

}  // namespace velmora::json
