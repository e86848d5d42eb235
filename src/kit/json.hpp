// The one JSON module of RMI: a value tree that keeps object members in the order they were
// inserted or read (duplicates included, so readers can reject them), a strict parser built on
// nlohmann/json's SAX interface, and the compact wire writer and two-space pretty writer. The tree
// and its typed readers are json.cpp's, number text json_number.cpp's, the parser json_parse.cpp's
// and the writers json_write.cpp's.
//
// All floats that RMI packets carry are 32-bit; they enter the tree widened exactly to double.
// The compact (wire) writer prints a float as the shortest text that reads back as that double;
// the pretty (str()) writer prints the shortest text that reads back as the 32-bit float.
// NaN and infinities are written as null by both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/record.hpp"

namespace velmora::json {

struct Value;
using Array = std::vector<Value>;
using Member = std::pair<std::string, Value>;
using Object = std::vector<Member>;  // insertion / text order; duplicates are kept as read

struct Value {
    // Integers keep their sign class as parsed: non-negative integers are UInt, negative Int.
    using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Array, Object>;
    Storage v;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v(b) {}
    Value(std::int64_t i) : v(i) {}
    Value(std::uint64_t u) : v(u) {}
    Value(double d) : v(d) {}
    Value(float f) : v(static_cast<double>(f)) {}  // exact widening
    Value(std::string s) : v(std::move(s)) {}
    Value(const char* s) : v(std::string(s)) {}
    Value(Array a) : v(std::move(a)) {}
    Value(Object o) : v(std::move(o)) {}

    bool is_null() const { return std::holds_alternative<std::monostate>(v); }
    bool is_object() const { return std::holds_alternative<Object>(v); }
    bool is_array() const { return std::holds_alternative<Array>(v); }
    bool is_string() const { return std::holds_alternative<std::string>(v); }
    bool is_integer() const { return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<std::uint64_t>(v); }
    bool is_float() const { return std::holds_alternative<double>(v); }
    bool is_number() const { return is_integer() || is_float(); }
    const Object& object() const { return std::get<Object>(v); }
    Object& object() { return std::get<Object>(v); }
    const Array& array() const { return std::get<Array>(v); }
    const std::string& string() const { return std::get<std::string>(v); }
    Array& array() { return std::get<Array>(v); }

    // First member with this key, or nullptr (objects only; nullptr for any other kind).
    const Value* find(std::string_view key) const;

    // How a value is named in read errors: "integer `5`", "floating point `1.5`", "string \"x\"",
    // "boolean `true`", "null", "sequence", "map".
    std::string describe() const;
};

// Integer constructors that pick the sign class the parser would give.
Value integer(std::int64_t i);
Value uinteger(std::uint64_t u);

// Appends a member to an object under construction (no duplicate check: writers never repeat keys).
inline void put(Object& o, std::string key, Value value) { o.emplace_back(std::move(key), std::move(value)); }

// Parses one complete JSON text. On failure returns nullopt and sets `error` to the library's
// description followed, when it has a position, by " at line {line} column {column}".
std::optional<Value> parse(std::string_view text, std::string& error);

// Parses the first JSON value of `text` and sets `end` to the index just past it, so that the
// caller decides what may follow. For an object or array the value is read up to its closing
// bracket; for any other value `end` is std::string_view::npos (where it ends is not known).
std::optional<Value> parse_leading(std::string_view text, std::size_t& end, std::string& error);

// " at line L column C" for the byte at `offset` (0-based; an offset at or past the end gives
// the end position, as for an unexpected end of input).
std::string position_suffix(std::string_view text, std::size_t offset);

// Offset of the last character of the value of the `index`-th member (0-based) of the object
// that `text` holds after leading white space; nullopt when there is no such member. For error
// positions that name the bad value rather than the object's closing brace. `text` must already
// have parsed as JSON.
std::optional<std::size_t> member_value_last(std::string_view text, std::size_t index);

// Nothing but spaces, tabs, CR and LF from `end` on; otherwise "trailing characters at line L
// column C" in `error`.
bool only_whitespace_after(std::string_view text, std::size_t end, std::string& error);

// Compact wire form: no spaces, no line breaks; floats in shortest 64-bit text (wire band).
void write_compact(const Value& value, std::string& out);
std::string to_compact(const Value& value);

// Pretty form: two spaces per level, one member per line, ": " between key and value, no line
// break after the closing brace; floats in shortest 32-bit text (pretty band).
void write_pretty(const Value& value, std::string& out);
std::string to_pretty(const Value& value);

// Number texts, exposed for the writers and for tests.
void format_wire_float(double value, std::string& out);   // shortest f64 digits, decimal for E in [-5, 15]
void format_pretty_float(float value, std::string& out);  // shortest f32 digits, decimal for E in [-6, 12]

// Typed field readers with serde-style messages. Each returns nullopt and sets `error`.
//   f32: any JSON number; u8/i8/u16/u32/...: JSON integers in range only.
//   "invalid type: {found}, expected {type}" / "invalid value: integer `{n}`, expected {type}"
std::optional<float> read_f32(const Value& v, std::string& error);
std::optional<std::uint8_t> read_u8(const Value& v, std::string& error);
std::optional<std::int8_t> read_i8(const Value& v, std::string& error);
std::optional<std::uint16_t> read_u16(const Value& v, std::string& error);
std::optional<std::int16_t> read_i16(const Value& v, std::string& error);
std::optional<std::uint32_t> read_u32(const Value& v, std::string& error);
std::optional<std::int32_t> read_i32(const Value& v, std::string& error);
std::optional<std::string> read_string(const Value& v, std::string& error);

// ---------------------------------------------------------------------------------------------
// Struct readers.
//
// A record is read from an object (members in text order; unknown keys skipped whatever their
// value; a repeated known key fails "duplicate field `K`"; afterwards the first required field
// not seen fails "missing field `K`") or from an array (one element per field in declaration
// order; short: "invalid length n, expected struct Name with N elements", long: "invalid length
// n, expected N elements in sequence"). Optional fields (std::optional members) accept null and
// may be absent from an object; in an array they still take a slot.
//
//   static constexpr json::Field<Rec> kFields[] = {
//       json::field<&Rec::error_id>("ErrorID"),
//       json::field<&Rec::group>("Group"),  // std::optional<std::uint8_t>: optional
//   };
//   Rec rec;
//   if (!json::read_struct(value, "Rec", kFields, rec, error)) ...
//
// Field types are read through FieldTraits<T>; the integer, f32 and string readers above are
// provided here, member_structs.hpp adds its records.
// ---------------------------------------------------------------------------------------------

template <typename T>
struct FieldTraits;  // static std::optional<T> read(const Value&, std::string& error);

template <> struct FieldTraits<float> { static std::optional<float> read(const Value& v, std::string& e) { return read_f32(v, e); } };
template <> struct FieldTraits<std::uint8_t> { static std::optional<std::uint8_t> read(const Value& v, std::string& e) { return read_u8(v, e); } };
template <> struct FieldTraits<std::int8_t> { static std::optional<std::int8_t> read(const Value& v, std::string& e) { return read_i8(v, e); } };
template <> struct FieldTraits<std::uint16_t> { static std::optional<std::uint16_t> read(const Value& v, std::string& e) { return read_u16(v, e); } };
template <> struct FieldTraits<std::int16_t> { static std::optional<std::int16_t> read(const Value& v, std::string& e) { return read_i16(v, e); } };
template <> struct FieldTraits<std::uint32_t> { static std::optional<std::uint32_t> read(const Value& v, std::string& e) { return read_u32(v, e); } };
template <> struct FieldTraits<std::int32_t> { static std::optional<std::int32_t> read(const Value& v, std::string& e) { return read_i32(v, e); } };
template <> struct FieldTraits<std::string> { static std::optional<std::string> read(const Value& v, std::string& e) { return read_string(v, e); } };

template <typename R>
struct Field {
    std::string_view key;
    bool optional;
    bool (*read)(const Value&, R&, std::string&);
    std::string_view alias = {};  // a second key read into the same field (empty: none)
};

namespace detail {
template <auto M>
struct member_traits;
template <typename R, typename T, T R::*M>
struct member_traits<M> {
    using record = R;
    using type = T;
};
template <auto M>
bool read_member(const Value& v, typename member_traits<M>::record& out, std::string& error) {
    using T = typename member_traits<M>::type;
    if constexpr (record::is_optional_v<T>) {
        if (v.is_null()) {
            out.*M = std::nullopt;
            return true;
        }
        auto r = FieldTraits<typename T::value_type>::read(v, error);
        if (!r) return false;
        out.*M = std::move(*r);
    } else {
        auto r = FieldTraits<T>::read(v, error);
        if (!r) return false;
        out.*M = std::move(*r);
    }
    return true;
}

std::string invalid_length_short(std::size_t found, std::string_view struct_name, std::size_t fields);
std::string invalid_length_long(std::size_t found, std::size_t fields);
}  // namespace detail

// A field read into record member M under JSON key `key` (or `alias`); optional when M is a
// std::optional.
template <auto M>
constexpr Field<typename detail::member_traits<M>::record> field(const char* key, const char* alias = nullptr) {
    using T = typename detail::member_traits<M>::type;
    return {key, record::is_optional_v<T>, &detail::read_member<M>,
            alias == nullptr ? std::string_view() : std::string_view(alias)};
}

// "missing field `K`", "duplicate field `K`", "invalid type: X, expected Y", ...
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_type(const Value& found, std::string_view expected);
std::string invalid_value(const Value& found, std::string_view expected);

// One member of an object form: the field it names (by key or alias) read into `out` and marked
// in `seen`; a key no field has is passed over. False with `error` set for a field met twice or
// a value its field refuses.
template <typename R>
bool read_field_member(std::span<const Field<R>> fields, std::string_view key, const Value& value, R& out,
                       std::uint64_t& seen, std::string& error) {
    for (std::size_t i = 0; i < fields.size() && i < 64; ++i) {
        if (key != fields[i].key && (fields[i].alias.empty() || key != fields[i].alias)) continue;
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (seen & bit) {
            error = duplicate_field(key);
            return false;
        }
        seen |= bit;
        return fields[i].read(value, out, error);
    }
    return true;
}

// Object form over `members`, in two steps: read every known member (bit i of the result set
// when fields[i] was present under its key or alias; both present is a duplicate), then require the fields that are not optional. Members whose key
// equals `skip_key` (a tag the caller already handled) are passed over.
template <typename R>
std::optional<std::uint64_t> read_present_fields(const Object& members, std::span<const Field<R>> fields, R& out,
                                                 std::string& error, std::string_view skip_key = {}) {
    std::uint64_t seen = 0;  // records have far fewer than 64 fields
    for (const auto& [key, value] : members) {
        if (!skip_key.empty() && key == skip_key) continue;
        if (!read_field_member(fields, key, value, out, seen, error)) return std::nullopt;
    }
    return seen;
}

template <typename R>
bool require_fields(std::span<const Field<R>> fields, std::uint64_t seen, std::string& error) {
    for (std::size_t i = 0; i < fields.size() && i < 64; ++i) {
        if (!(seen & (std::uint64_t{1} << i)) && !fields[i].optional) {
            error = missing_field(fields[i].key);
            return false;
        }
    }
    return true;
}

template <typename R>
bool read_fields(const Object& members, std::span<const Field<R>> fields, R& out, std::string& error,
                 std::string_view skip_key = {}) {
    auto seen = read_present_fields(members, fields, out, error, skip_key);
    return seen && require_fields(fields, *seen, error);
}

// Positional form over `elements`.
template <typename R>
bool read_elements(std::span<const Value> elements, std::string_view struct_name, std::span<const Field<R>> fields,
                   R& out, std::string& error) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i >= elements.size()) {
            error = detail::invalid_length_short(i, struct_name, fields.size());
            return false;
        }
        if (!fields[i].read(elements[i], out, error)) return false;
    }
    if (elements.size() > fields.size()) {
        error = detail::invalid_length_long(elements.size(), fields.size());
        return false;
    }
    return true;
}

// A whole value as a record: object or array form; any other kind fails
// "invalid type: X, expected struct Name".
template <typename R>
bool read_struct(const Value& value, std::string_view struct_name, std::span<const Field<R>> fields, R& out,
                 std::string& error) {
    if (value.is_object()) return read_fields(value.object(), fields, out, error);
    if (value.is_array()) return read_elements(std::span<const Value>(value.array()), struct_name, fields, out, error);
    error = invalid_type(value, std::string("struct ").append(struct_name));
    return false;
}

// ---------------------------------------------------------------------------------------------
// Internally tagged sum types ({"Command": "FRC_ReadDIN", ...} or ["FRC_ReadDIN", ...]).
// ---------------------------------------------------------------------------------------------

// The variant chosen by the tag and where its body is.
struct TaggedBody {
    std::size_t index = 0;
    const Object* members = nullptr;  // object form: every member but the tag (skip `tag_key`)
    std::span<const Value> elements;  // array form: the elements after the tag
    std::string_view tag_key;

    bool is_object() const { return members != nullptr; }
    bool empty() const;  // no body member / element
};

// Finds and resolves the tag. Fails (nullopt, `error` set) for: a value neither object nor array
// ("invalid type: X, expected internally tagged enum {enum_name}"); a missing tag ("missing field
// `{tag}`", also for an empty array); a repeated tag ("duplicate field `{tag}`"); an unknown
// name ("unknown variant `x`, expected one of `A`, `B`, ..."); an integer index past the end
// ("invalid value: integer `n`, expected variant index 0 <= i < N"); any other tag value
// ("invalid type: X, expected variant identifier"). A tag is resolved as soon as it is met.
std::optional<TaggedBody> read_tag(const Value& value, std::string_view tag_key, std::string_view enum_name,
                                   std::span<const std::string_view> names, std::string& error);

// The body of a variant as a record, in whichever form the tag was found.
template <typename R>
bool read_body(const TaggedBody& body, std::string_view struct_name, std::span<const Field<R>> fields, R& out,
               std::string& error) {
    if (body.is_object()) return read_fields(*body.members, fields, out, error, body.tag_key);
    return read_elements(body.elements, struct_name, fields, out, error);
}

// A variant without data: the body must be empty, else "invalid type: map|sequence, expected
// unit struct {struct_name}".
bool read_unit_body(const TaggedBody& body, std::string_view struct_name, std::string& error);

}  // namespace velmora::json
