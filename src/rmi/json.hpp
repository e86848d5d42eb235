// The one JSON module of RMI: a value tree that keeps object members in the order they were
// inserted or read (duplicates included, so readers can reject them), a strict parser built on
// nlohmann/json's SAX interface, and the compact wire writer and two-space pretty writer.
//
// All floats that RMI packets carry are 32-bit; they enter the tree widened exactly to double.
// The compact (wire) writer prints a float as the shortest text that reads back as that double;
// the pretty (str()) writer prints the shortest text that reads back as the 32-bit float.
// NaN and infinities are written as null by both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::rmi::json {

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

}  // namespace velmora::rmi::json
