// How an RMI packet record is described: `Record<T>` names the class, its wire name, its
// counterpart (the reply of a request and back) and its fields, once. The JSON writer and reader
// below, and the Python classes (rmi/record_py.hpp), walk those fields, so commands and
// instructions are added the same way and key order cannot drift between writer, reader and
// properties.
//
// A field row is record::field(python name, JSON key, member): a null Python name leaves the
// field without property; a member record with a null key is flattened into its parent
// (LocalConditionBlock, OffsetRegisterNumbers). Member records (Position, ...) are described the
// same way with VELMORA_RMI_MEMBER_RECORD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/enum_table.hpp"
#include "kit/json.hpp"
#include "kit/record.hpp"

namespace velmora::rmi::proto {

using record::field;
using record::is_optional_v;

// Record<T>: class_name, wire_name, counterpart, fields.
template <class T>
struct Record;

#define VELMORA_RMI_RECORD(T, WIRE, OTHER, ...)                 \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr const char* class_name = #T;           \
        static constexpr const char* wire_name = WIRE;          \
        using counterpart = OTHER;                              \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
#define VELMORA_RMI_EMPTY_RECORD(T, WIRE, OTHER)                \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr const char* class_name = #T;           \
        static constexpr const char* wire_name = WIRE;          \
        using counterpart = OTHER;                              \
        static constexpr auto fields = std::tuple<>{};          \
    }

#define VELMORA_RMI_MEMBER_RECORD(T, ...)                       \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr const char* class_name = #T;           \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

// A type described by a Record<T> table.
template <class T>
concept Described = requires { Record<T>::fields; };

// Records whose floats Python sets only to values the controller can take: finite, and within the
// single-precision range (every float a request carries). Others store any value (beyond the
// range, an infinity).
template <class T>
inline constexpr bool finite_floats_v = false;

template <class R>
constexpr std::size_t field_count() {
    return record::field_count_v<decltype(Record<R>::fields)>;
}
// Calls f(field, index) for every field of R in order.
template <class R, class F>
constexpr void for_each_field(F&& f) {
    record::for_each_field(Record<R>::fields, f);
}

// Wire names of the alternatives of a sum type of records, by variant index.
template <class S>
constexpr auto wire_names() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{Record<std::variant_alternative_t<I, S>>::wire_name...};
    }(std::make_index_sequence<std::variant_size_v<S>>{});
}

// Whether no two alternatives share a wire name (a tag read back picks the first of equals).
template <std::size_t N>
constexpr bool names_unique(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (names[i] == names[j]) return false;
    return true;
}

// The alternative named `name`, by a search of the wire names.
template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// The keys that tag the three reply families.
inline bool is_family_tag(std::string_view key) {
    return key == "Communication" || key == "Command" || key == "Instruction";
}

// ---------------------------------------------------------------------------------------------
// JSON writer: unset optionals and clear flags are left out, flags are written "ON", enumerations
// as their wire text (or number, kit/enum_table.hpp), member records as nested objects or
// flattened into the parent.

template <class R>
void put_fields(json::Object& o, const R& rec);

template <class T>
void put_value(json::Object& o, const char* key, const T& v) {
    if constexpr (is_optional_v<T>) {
        if (v) put_value(o, key, *v);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v) json::put(o, key, "ON");
    } else if constexpr (std::is_enum_v<T>) {
        if (const char* text = enums::wire_text_of(v)) json::put(o, key, text);
        else json::put(o, key, json::uinteger(static_cast<std::uint64_t>(v)));
    } else if constexpr (Described<T>) {
        if (key == nullptr) {
            put_fields(o, v);
        } else {
            json::Object inner;
            put_fields(inner, v);
            json::put(o, key, json::Value(std::move(inner)));
        }
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, std::string>) {
        json::put(o, key, json::Value(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        json::put(o, key, json::integer(v));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        json::put(o, key, json::uinteger(v));
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this field type");
    }
}

// Appends every field of `rec` in order.
template <class R>
void put_fields(json::Object& o, const R& rec) {
    for_each_field<R>([&](const auto& f, auto) { put_value(o, f.key, rec.*(f.member)); });
}

// A described record as its own JSON object.
template <class R>
json::Value record_json(const R& rec) {
    json::Object o;
    put_fields(o, rec);
    return json::Value(std::move(o));
}

// ---------------------------------------------------------------------------------------------
// JSON reader: the record's fields as the kit's json::Field table (json::read_body and friends).

template <class R>
constexpr auto json_fields() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<json::Field<R>, sizeof...(I)>{
            json::field<std::get<I>(Record<R>::fields).member>(std::get<I>(Record<R>::fields).key,
                                                               std::get<I>(Record<R>::fields).alias)...};
    }(std::make_index_sequence<field_count<R>()>{});
}

// A reply line in plain form (json::scan_object) read straight into `rec` through its field
// table: the member `tag_key` names `name`, once, and no other family's tag appears. Returns the
// fields met, or nullopt to leave the line to the general reader (which reads or reports it).
template <class R>
std::optional<std::uint64_t> read_tagged_line(std::string_view line, std::string_view tag_key, std::string_view name,
                                              std::span<const json::Field<R>> fields, R& rec) {
    std::uint64_t seen = 0;
    bool tagged = false;
    std::string error;
    const bool read = json::scan_object(line, [&](std::string_view key, const json::Value& value) {
        if (key == tag_key) {
            if (tagged || !value.is_string() || value.string() != name) return false;
            tagged = true;
            return true;
        }
        if (is_family_tag(key)) return false;
        return json::read_field_member(fields, key, value, rec, seen, error);
    });
    if (!read || !tagged) return std::nullopt;
    return seen;
}

// A whole value as a described record (object or array form, json::read_struct).
template <class R>
std::optional<R> read_record(const json::Value& v, std::string& error) {
    static constexpr auto kFields = json_fields<R>();
    R r{};
    if (!json::read_struct(v, Record<R>::class_name, std::span<const json::Field<R>>(kFields), r, error))
        return std::nullopt;
    return r;
}

}  // namespace velmora::rmi::proto

// Member records as fields of other records.
namespace velmora::json {
template <rmi::proto::Described T>
struct FieldTraits<T> {
    static std::optional<T> read(const Value& v, std::string& e) { return rmi::proto::read_record<T>(v, e); }
};
}  // namespace velmora::json
