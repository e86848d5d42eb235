// The sum-type helper: a base class and one variant class per alternative, read back through `_0`.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/args.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/property_types.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Sum types: a base class (no constructor) holding a value of the C++ sum type S (a std::variant),
// and one final variant class per alternative, reachable as a class attribute of the base, with
// __qualname__ "Base.Variant", constructor (_0), read-only `_0`, __getitem__(idx), __len__ == 1
// and __match_args__ == ("_0",).

template <typename S>
struct SumBox {
    S value;
};

template <typename S, std::size_t I>
struct SumVariantBox : SumBox<S> {};

// One variant: its Python name, the Python payload class accepted by the constructor, and the
// conversions between a payload object and the sum value.
template <typename S>
struct SumVariant {
    const char* name;
    std::function<nb::handle()> payload_type;    // the payload class (looked up lazily)
    std::function<S(nb::handle)> from_payload;   // called with an instance of payload_type
    std::function<nb::object(const S&)> to_payload;
};

template <typename S>
struct SumRegistry {
    static inline std::string base_name;
    static inline std::vector<SumVariant<S>> variants;
    static inline std::vector<nb::object (*)(S&&)> makers;
};

namespace detail {
template <typename S, std::size_t I>
nb::object make_variant_object(S&& value) {
    SumVariantBox<S, I> box;
    box.value = std::move(value);
    return nb::cast(std::move(box));
}

// The name of variant I's payload class; "object" for one no Python class stands for.
template <typename S, std::size_t I>
std::string payload_type_text() {
    nb::handle tp;
    try {
        tp = SumRegistry<S>::variants[I].payload_type();
    } catch (nb::python_error&) {
        return "object";
    }
    return nb::cast<std::string>(tp.attr("__name__"));
}

// The payload class as what a variant's constructor takes and its __getitem__ gives; none stated
// for `object`, whose variants convert what they are given.
template <typename S, std::size_t I>
std::string payload_class_text() {
    std::string text = payload_type_text<S, I>();
    return text == "object" ? std::string() : text;
}

template <typename S, std::size_t I>
void def_sum_variant(nb::handle base) {
    using V = SumVariantBox<S, I>;
    const SumVariant<S>& variant = SumRegistry<S>::variants[I];
    std::string qual = SumRegistry<S>::base_name + "." + variant.name;
    // The docstring carries the text signature "(_0)".
    static const std::string doc = std::string(variant.name) + "(_0)\n--\n\n";
    nb::class_<V, SumBox<S>> cls(base, variant.name, doc.c_str(), nb::is_final());
    cls.def(nb::new_([](nb::args args, nb::kwargs kwargs) {
                const SumVariant<S>& sp = SumRegistry<S>::variants[I];
                nb::handle payload =
                    bind_args(std::string(sp.name) + ".__new__", {required("_0")}, args, kwargs)[0];
                nb::handle tp = sp.payload_type();
                if (!PyObject_IsInstance(payload.ptr(), tp.ptr())) {
                    std::string tname = nb::cast<std::string>(tp.attr("__name__"));
                    raise_not_instance(payload, tname.c_str(), "_0");
                }
                V box;
                box.value = sp.from_payload(payload);
                return box;
            }));
    cls.def_prop_ro("_0", [](const V& self) { return SumRegistry<S>::variants[I].to_payload(self.value); });
    note_property(cls, "_0", &payload_type_text<S, I>, nullptr);
    note_signature(cls, "__init__", "_0", &payload_class_text<S, I>);
    note_signature(cls, "__getitem__", "return", &payload_class_text<S, I>);
    cls.def("__getitem__", [](const V& self, nb::handle idx) {
        std::uint64_t i = to_u64(idx, "idx");
        if (i != 0) raise(PyExc_IndexError, "tuple index out of range");
        return SumRegistry<S>::variants[I].to_payload(self.value);
    }, nb::arg("idx").none());
    cls.def("__len__", [](const V&) { return 1; });
    nb::setattr(cls, "__match_args__", nb::make_tuple("_0"));
    nb::setattr(cls, "__qualname__", nb::str(qual.c_str()));
    SumRegistry<S>::makers[I] = &make_variant_object<S, I>;
}

template <typename S, std::size_t... Is>
void def_sum_variants(nb::handle base, std::index_sequence<Is...>) {
    (def_sum_variant<S, Is>(base), ...);
}
}  // namespace detail

// Defines the base class and its variant classes in the order of `variants`, which must match
// the alternatives of S. Returns the base class so that callers can add shared properties.
template <typename S>
nb::class_<SumBox<S>> def_sum_type(nb::handle scope, const char* name, std::vector<SumVariant<S>> variants,
                                   const char* doc = "") {
    constexpr std::size_t N = std::variant_size_v<S>;
    if (variants.size() != N) raise(PyExc_SystemError, std::string("variant table mismatch for ") + name);
    SumRegistry<S>::base_name = name;
    SumRegistry<S>::variants = std::move(variants);
    SumRegistry<S>::makers.assign(N, nullptr);
    nb::class_<SumBox<S>> base(scope, name, doc);
    detail::def_sum_variants<S>(base, std::make_index_sequence<N>{});
    return base;
}

// A new Python object of the variant class matching the value's alternative.
template <typename S>
nb::object sum_to_py(S value) {
    auto idx = value.index();
    return SumRegistry<S>::makers.at(idx)(std::move(value));
}

// A copy of the value held by an instance of the base class (any variant); else the
// not-an-instance TypeError naming the base class.
template <typename S>
S sum_from_py(nb::handle h, const char* arg) {
    if (!nb::isinstance<SumBox<S>>(h)) raise_not_instance(h, SumRegistry<S>::base_name.c_str(), arg);
    return nb::cast<SumBox<S>&>(h).value;
}

}  // namespace velmora::py
