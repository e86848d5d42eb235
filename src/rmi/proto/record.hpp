// How an RMI packet record is described: `Record<T>` names the class, its wire name, its
// counterpart (the reply of a request and back) and its fields, once. The JSON writer and reader
// below, and the Python classes (rmi/record_py.hpp), walk those fields, so commands and
// instructions are added the same way and key order cannot drift between writer, reader and
// properties.
//
// A field row is record::field(python name, JSON key, member): a null Python name leaves the
// field without property; member records flattened into the parent (LocalConditionBlock,
// OffsetRegisterNumbers) have a null key.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/json.hpp"
#include "kit/record.hpp"
#include "rmi/proto/member_structs.hpp"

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

// ---------------------------------------------------------------------------------------------
// JSON writer: unset optionals and clear flags are left out, flags are written "ON", enumerations
// as their wire text (PortType as its integer), member records as nested objects or flattened.

template <class T>
void put_value(json::Object& o, const char* key, const T& v) {
    if constexpr (is_optional_v<T>) {
        if (v) put_value(o, key, *v);
    } else if constexpr (std::is_same_v<T, bool>) {
        serialize_on_flag(o, key, v);
    } else if constexpr (std::is_same_v<T, LocalConditionBlock> || std::is_same_v<T, OffsetRegisterNumbers>) {
        serialize(o, v);
    } else if constexpr (std::is_same_v<T, PortType>) {
        serialize(o, key, v);
    } else if constexpr (std::is_enum_v<T>) {
        serialize_enum(o, key, v);
    } else if constexpr (std::is_same_v<T, Position> || std::is_same_v<T, Configuration> ||
                         std::is_same_v<T, FrameData> || std::is_same_v<T, JointAngles>) {
        serialize(o, key, v);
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

// ---------------------------------------------------------------------------------------------
// JSON reader: the record's fields as the kit's json::Field table (json::read_body and friends).

template <class R>
constexpr auto json_fields() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<json::Field<R>, sizeof...(I)>{
            json::field<std::get<I>(Record<R>::fields).member>(std::get<I>(Record<R>::fields).key)...};
    }(std::make_index_sequence<field_count<R>()>{});
}

}  // namespace velmora::rmi::proto
