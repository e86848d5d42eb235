// Record reflection shared by every driver: a plain struct is described once by a tuple of field
// descriptors (Python name, wire key, member pointer, in wire order), and the codec and the
// Python properties walk that tuple. A protocol keeps its own traits template holding the tuple
// (RMI: `Record<T>` in rmi/proto/record.hpp) and calls the walkers below with it.
//
//   static constexpr auto fields = std::tuple{record::field("port_number", "PortNumber", &Rec::port_number)};
//   record::for_each_field(fields, [&](const auto& f, auto index) { ... rec.*(f.member) ... });
//
// Compile-time only; nothing here allocates or runs on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

namespace velmora::record {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
inline constexpr bool is_optional_v = is_optional<T>::value;

// One field: the Python property name (nullptr: no property), the key on the wire (nullptr for a
// member record flattened into its parent), the member, and a second key readers also accept
// (nullptr: none; writers always use `key`).
template <class R, class T>
struct Field {
    using record = R;
    using type = T;
    const char* name;
    const char* key;
    T R::*member;
    const char* alias = nullptr;
};
template <class R, class T>
constexpr Field<R, T> field(const char* name, const char* key, T R::*member, const char* alias = nullptr) {
    return {name, key, member, alias};
}

template <class Fields>
inline constexpr std::size_t field_count_v = std::tuple_size_v<std::remove_cvref_t<Fields>>;

// Calls f(field, std::integral_constant<std::size_t, index>) for every field in order.
template <class Fields, class F>
constexpr void for_each_field(const Fields& fields, F&& f) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (f(std::get<I>(fields), std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<field_count_v<Fields>>{});
}

}  // namespace velmora::record
