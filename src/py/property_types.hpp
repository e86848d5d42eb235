// The Python types of the module's properties, as each property's binding declares them: what its
// getter gives and what its setter takes; and of the parameters and results of methods whose
// binding states them (a packet's constructor, its envelope crossings, a sum variant's payload).
// The type stubs must say the same; the tests read these tables (_internal.property_types,
// _internal.signature_types) to hold them to it. Names of classes are looked up when a table is
// read, once every class exists.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "py/box.hpp"
#include "py/enum_class.hpp"
#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// The text of a type, computed when the table is read; empty when the binding states none.
using TypeText = std::string (*)();

template <class T>
struct is_std_optional : std::false_type {};
template <class T>
struct is_std_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_float_list : std::false_type {};
template <std::size_t N>
struct is_float_list<std::array<float, N>> : std::true_type {};
template <std::size_t N>
struct is_float_list<std::array<double, N>> : std::true_type {};
template <>
struct is_float_list<std::vector<float>> : std::true_type {};
template <>
struct is_float_list<std::vector<double>> : std::true_type {};

// What a property of C++ type T gives (kSetter false) or takes (true): a float as float, taking
// any SupportsFloat; an integer as int, taking any SupportsIndex; bool, str; an enumeration or a
// value record by its class; an optional as "T | None"; an array of floats as list[float].
template <class T, bool kSetter>
std::string type_text() {
    if constexpr (is_std_optional<T>::value) {
        return type_text<typename T::value_type, kSetter>() + " | None";
    } else if constexpr (std::is_same_v<T, bool>) {
        return "bool";
    } else if constexpr (std::is_floating_point_v<T>) {
        return kSetter ? "SupportsFloat" : "float";
    } else if constexpr (std::is_integral_v<T>) {
        return kSetter ? "SupportsIndex" : "int";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "str";
    } else if constexpr (is_float_list<T>::value) {
        return kSetter ? "Sequence[SupportsFloat]" : "list[float]";
    } else if constexpr (std::is_enum_v<T>) {
        return nb::cast<std::string>(nb::type<EnumBox<T>>().attr("__name__"));
    } else {
        return nb::cast<std::string>(nb::type<Boxed<T>>().attr("__name__"));
    }
}

// Notes property `name` of `cls`: the getter's type, and the setter's (nullptr: read-only).
void note_property(nb::handle cls, const char* name, TypeText getter, TypeText setter);

// The two for a property of C++ type T.
template <class T>
void note_property(nb::handle cls, const char* name, bool writable) {
    note_property(cls, name, &type_text<T, false>, writable ? &type_text<T, true> : nullptr);
}

// A property whose types the binding names itself (static texts; setter nullptr: read-only).
void note_property(nb::handle cls, const char* name, const char* getter, const char* setter);

// {(module, class, property): (getter type, setter type or None)} for every noted property.
nb::dict property_types();

// The name of the Python class bound to T, and the type of that class ("type[Name]").
template <class T>
std::string class_text() {
    return nb::cast<std::string>(nb::type<T>().attr("__name__"));
}
template <class T>
std::string class_type_text() {
    return "type[" + class_text<T>() + "]";
}

// Notes what parameter `param` of method `function` of `cls` takes, or with `param` "return" what
// the method gives. `function` and `param` live for the process (literals, field names).
void note_signature(nb::handle cls, const char* function, const char* param, TypeText type);
void note_signature(nb::handle cls, const char* function, const char* param, const char* type);

// {(module, class, function, parameter or "return"): type} for every noted one.
nb::dict signature_types();

}  // namespace velmora::py
