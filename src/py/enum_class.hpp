// The enumeration-class helper: one shared member object per value.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kit/enum_table.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Enumeration classes: members are class attributes holding one shared object each; no
// constructor; __int__ but no __index__ (a member passed where a number is expected is a
// TypeError, never its value read as a port or a count); exact repr "Class.Member"; str as chosen; equality by identity unless
// `value_equality` (then by value against the same class or a Python int).

template <typename E>
struct EnumBox {
    E value;
};

enum class EnumStr { Name, Repr };

struct EnumOptions {
    const char* doc = nullptr;
    EnumStr str = EnumStr::Repr;
    bool value_equality = false;
};

template <typename E>
struct EnumRegistry {
    static inline std::vector<std::pair<E, nb::object>> members;
    static inline std::string class_name;
};

template <typename E>
nb::class_<EnumBox<E>> def_enum(nb::handle scope, const char* name, std::span<const std::pair<const char*, E>> members,
                                EnumOptions opt = {}) {
    nb::class_<EnumBox<E>> cls(scope, name, opt.doc ? opt.doc : "", nb::is_final());
    EnumRegistry<E>::class_name = name;
    std::vector<std::pair<E, std::string>> names;
    for (auto& m : members) names.emplace_back(m.second, m.first);
    auto member_name = [names](E v) -> std::string {
        for (auto& n : names)
            if (n.first == v) return n.second;
        return "?";
    };
    std::string cname = name;
    cls.def("__int__", [](const EnumBox<E>& b) { return static_cast<long long>(b.value); });
    cls.def("__repr__", [cname, member_name](const EnumBox<E>& b) { return cname + "." + member_name(b.value); });
    if (opt.str == EnumStr::Name) {
        cls.def("__str__", [member_name](const EnumBox<E>& b) { return member_name(b.value); });
    } else {
        cls.def("__str__", [cname, member_name](const EnumBox<E>& b) { return cname + "." + member_name(b.value); });
    }
    if (opt.value_equality) {
        auto cmp = [](const EnumBox<E>& self, nb::handle other) -> std::optional<bool> {
            if (nb::isinstance<EnumBox<E>>(other)) return nb::cast<EnumBox<E>&>(other).value == self.value;
            if (PyLong_Check(other.ptr())) {
                long long o = PyLong_AsLongLong(other.ptr());
                if (o == -1 && PyErr_Occurred()) {
                    PyErr_Clear();
                    return false;
                }
                return o == static_cast<long long>(self.value);
            }
            return std::nullopt;
        };
        cls.def("__eq__", [cmp](const EnumBox<E>& self, nb::handle other) -> nb::object {
            auto r = cmp(self, other);
            if (!r) return nb::borrow(Py_NotImplemented);
            return nb::bool_(*r);
        });
        cls.def("__ne__", [cmp](const EnumBox<E>& self, nb::handle other) -> nb::object {
            auto r = cmp(self, other);
            if (!r) return nb::borrow(Py_NotImplemented);
            return nb::bool_(!*r);
        });
        cls.def("__hash__", [](const EnumBox<E>& b) { return static_cast<long long>(b.value); });
    }
    EnumRegistry<E>::members.clear();
    for (auto& m : members) {
        nb::object obj = nb::cast(EnumBox<E>{m.second});
        nb::setattr(cls, m.first, obj);
        EnumRegistry<E>::members.emplace_back(m.second, obj);
    }
    return cls;
}

template <typename E>
nb::class_<EnumBox<E>> def_enum(nb::handle scope, const char* name, std::initializer_list<std::pair<const char*, E>> members,
                                EnumOptions opt = {}) {
    return def_enum<E>(scope, name, std::span<const std::pair<const char*, E>>(members.begin(), members.size()), opt);
}

// The class of an enumeration described by its table (kit/enum_table.hpp), members in table order.
template <typename E>
nb::class_<EnumBox<E>> def_enum_table(nb::handle scope, const char* name, EnumOptions opt = {}) {
    std::vector<std::pair<const char*, E>> members;
    for (const auto& row : enums::Table<E>::rows) members.emplace_back(row.name, row.value);
    return def_enum<E>(scope, name, std::span<const std::pair<const char*, E>>(members), opt);
}

// The shared member object for a value.
template <typename E>
nb::object enum_to_py(E value) {
    for (auto& m : EnumRegistry<E>::members)
        if (m.first == value) return m.second;
    raise(PyExc_SystemError, "enumeration value without member");
}

template <typename E>
E enum_from_py(nb::handle h, const char* arg) {
    if (!nb::isinstance<EnumBox<E>>(h)) raise_not_instance(h, EnumRegistry<E>::class_name.c_str(), arg);
    return nb::cast<EnumBox<E>&>(h).value;
}

}  // namespace velmora::py
