// The shared Python binding kit: module registration with __all__, exceptions with notes,
// argument and property conversions with the system's exact texts, the enumeration-class helper,
// the sum-type class helper, read-write properties without deleter, and the per-object borrow flag.
//
// Binding conventions:
// - Take Python arguments as nb::handle and convert them with the helpers below, so that failures
//   carry the system's texts and the "while processing '{arg}'" note. Declare every such argument
//   with `nb::arg("name").none()`: nanobind otherwise refuses None before the helper sees it.
// - Blocking waits, joins and socket calls release the GIL (without_gil below) while they
//   block, keeping the object's BorrowFlag guard held.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velmora::py {

namespace nb = nanobind;

// ---------------------------------------------------------------------------------------------
// Module registration

// Appends `name` to the module's __all__ (creating the list when missing).
void all_append(nb::handle module, const char* name);
// Appends to __all__, then sets the attribute.
void add_object(nb::handle module, const char* name, nb::handle object);
// Creates a plain module object whose __name__ is the short name.
nb::module_ new_submodule(const char* name);

// The hidden module `_velmora_core._internal` for the drivers' internal entry points that tests
// call directly. It is never listed in any __all__.
nb::module_ internal_module();

// ---------------------------------------------------------------------------------------------
// Raising

// Sets a Python exception of `type` with `message` and throws nb::python_error.
[[noreturn]] void raise(PyObject* type, const std::string& message);
// Same, with the note "while processing '{arg}'" attached.
[[noreturn]] void raise_with_note(PyObject* type, const std::string& message, const char* arg);
// Attaches "while processing '{arg}'" to the exception held by `e` (no-op for arg == nullptr).
void add_note(nb::python_error& e, const char* arg);
// Runs f(); a Python error raised inside gains the note for `arg`.
template <typename F>
auto with_note(const char* arg, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        add_note(e, arg);
        throw;
    }
}

// The Python type name of an object ("int", "FrcReadDIN").
std::string py_type_name(nb::handle obj);
// "'{}' object is not an instance of '{}'" with the qualified name of the object's type, or
// "'None' is not an instance of '{}'" for None; with the note for `arg` when given.
[[noreturn]] void raise_not_instance(nb::handle obj, const char* expected, const char* arg);

// ---------------------------------------------------------------------------------------------
// Conversions. `arg` names the argument or property for the note (nullptr: no note).

// Integers: accepts int and objects with __index__; out of range gives OverflowError
// "out of range integral type conversion attempted"; a non-integer gives the interpreter's
// TypeError ("'str' object cannot be interpreted as an integer").
std::int64_t to_i64(nb::handle h, const char* arg);
std::uint64_t to_u64(nb::handle h, const char* arg);
template <typename T>
T to_int(nb::handle h, const char* arg) {
    static_assert(std::is_integral_v<T>);
    if constexpr (std::is_signed_v<T>) {
        std::int64_t v = to_i64(h, arg);
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
            raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
        return static_cast<T>(v);
    } else {
        std::uint64_t v = to_u64(h, arg);
        if (v > std::numeric_limits<T>::max())
            raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
        return static_cast<T>(v);
    }
}
// Floats: Python's float conversion (float, int, objects with __float__/__index__).
double to_f64(nb::handle h, const char* arg);
inline float to_f32(nb::handle h, const char* arg) { return static_cast<float>(to_f64(h, arg)); }
// Only True and False ("'{}' object is not an instance of 'bool'").
bool to_bool(nb::handle h, const char* arg);
// Only str ("'{}' object is not an instance of 'str'").
std::string to_str(nb::handle h, const char* arg);

// An instance of the bound class T (exact or derived); else the not-an-instance TypeError naming
// the class's Python name.
template <typename T>
T& to_class(nb::handle h, const char* arg) {
    if (!nb::isinstance<T>(h)) {
        nb::handle tp = nb::type<T>();
        std::string name = nb::cast<std::string>(tp.attr("__name__"));
        raise_not_instance(h, name.c_str(), arg);
    }
    return nb::cast<T&>(h);
}
template <typename T>
std::optional<T> to_optional_class(nb::handle h, const char* arg) {
    if (h.is_none()) return std::nullopt;
    return to_class<T>(h, arg);
}
template <typename T, typename Conv>
auto to_optional(nb::handle h, Conv&& conv) -> std::optional<decltype(conv(h))> {
    if (h.is_none()) return std::nullopt;
    return conv(h);
}

// ---------------------------------------------------------------------------------------------
// Blocking calls

// Runs f() with the interpreter released and returns its result. Borrow guards taken before
// the call stay held; f must not touch Python objects.
template <typename F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        nb::gil_scoped_release release;
        f();
    } else {
        std::optional<R> r;
        {
            nb::gil_scoped_release release;
            r.emplace(f());
        }
        return std::move(*r);
    }
}

// ---------------------------------------------------------------------------------------------
// Properties

// Defines a read-write property whose deletion raises AttributeError "property has no deleter".
// The setter receives the raw Python value (None included); conversion errors raised inside it
// gain the note "while processing '{note}'", where `note` defaults to the property's name.
template <typename Cls, typename Get, typename Set>
void def_prop_rw(Cls& cls, const char* name, Get&& getter, Set&& setter, const char* note = nullptr) {
    using T = typename Cls::Type;
    nb::object fget = nb::cpp_function(std::forward<Get>(getter), nb::is_method());
    auto set_fn = std::forward<Set>(setter);
    std::string arg = note ? note : name;
    nb::object fset = nb::cpp_function(
        [set_fn, arg](T& self, nb::handle value) { with_note(arg.c_str(), [&] { set_fn(self, value); }); },
        nb::is_method(), nb::arg("value").none());
    nb::object fdel = nb::cpp_function(
        [](nb::handle) { raise(PyExc_AttributeError, "property has no deleter"); }, nb::is_method());
    nb::object prop = nb::module_::import_("builtins").attr("property")(fget, fset, fdel);
    nb::setattr(cls, name, prop);
}

// ---------------------------------------------------------------------------------------------
// Borrow flag: a conflicting access to one object from two threads fails at once.

class BorrowFlag {
public:
    class Shared {
    public:
        explicit Shared(BorrowFlag& f);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
    private:
        BorrowFlag& f_;
    };
    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag& f);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
    private:
        BorrowFlag& f_;
    };
    // RuntimeError "Already mutably borrowed" when held exclusively.
    Shared borrow() { return Shared(*this); }
    // RuntimeError "Already borrowed" when held in any way.
    Exclusive borrow_mut() { return Exclusive(*this); }

private:
    std::atomic<int> state_{0};  // -1 exclusive, n > 0 shared
};

// ---------------------------------------------------------------------------------------------
// Value objects: the C++ value a Python object holds, and the borrow flag guarding it. Copies
// (returned to Python, stored by other objects) start with a free flag.

template <typename T>
struct Boxed {
    T value{};
    mutable BorrowFlag flag;

    Boxed() = default;
    explicit Boxed(T v) : value(std::move(v)) {}
    Boxed(const Boxed& o) : value(o.value) {}
    Boxed(Boxed&& o) noexcept : value(std::move(o.value)) {}

    // A copy of the value, taken under a shared borrow.
    T copy() const {
        auto borrow = flag.borrow();
        return value;
    }
};

// A copy of the value held by an instance of Boxed<T>'s class; else the not-an-instance
// TypeError naming that class, with the note for `arg` when given.
template <typename T>
T boxed_copy(nb::handle h, const char* arg) {
    if (!nb::isinstance<Boxed<T>>(h)) {
        std::string name = nb::cast<std::string>(nb::type<Boxed<T>>().attr("__name__"));
        raise_not_instance(h, name.c_str(), arg);
    }
    return nb::cast<Boxed<T>&>(h).copy();
}

// A new Python object of Boxed<T>'s class holding `value`.
template <typename T>
nb::object boxed_new(T value) {
    return nb::cast(Boxed<T>(std::move(value)));
}

// ---------------------------------------------------------------------------------------------
// Argument binding for constructors that convert their own arguments: matches positional and
// keyword arguments to `params` like a Python def and raises TypeError in the interpreter's
// wording, naming the function `fn` ("FrcWriteDOUT.__new__"). Parameters with a default get
// `defaults[i]` when it is valid (Py_None, Py_False, ...) and are required otherwise.

struct Param {
    const char* name;
    nb::handle default_value = nb::handle();  // invalid: required
};
inline Param required(const char* name) { return {name, nb::handle()}; }
inline Param optional_none(const char* name) { return {name, nb::handle(Py_None)}; }
inline Param optional_false(const char* name) { return {name, nb::handle(Py_False)}; }

std::vector<nb::handle> bind_args(const std::string& fn, const std::vector<Param>& params, const nb::args& args,
                                  const nb::kwargs& kwargs);

// ---------------------------------------------------------------------------------------------
// Enumeration classes: members are class attributes holding one shared object each; no
// constructor; __int__; exact repr "Class.Member"; str as chosen; equality by identity unless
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
nb::class_<EnumBox<E>> def_enum(nb::handle scope, const char* name, std::initializer_list<std::pair<const char*, E>> members,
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
    cls.def("__index__", [](const EnumBox<E>& b) { return static_cast<long long>(b.value); });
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

template <typename E>
std::optional<E> optional_enum_from_py(nb::handle h, const char* arg) {
    if (h.is_none()) return std::nullopt;
    return enum_from_py<E>(h, arg);
}

// ---------------------------------------------------------------------------------------------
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
