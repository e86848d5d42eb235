// Python classes generated from the packet records' field tables (Record<T>,
// rmi/proto/record.hpp): the packet object, field conversions, properties, constructors, the
// request/response class pair and the variant lists of the sum types. commands_py.cpp and
// instructions_py.cpp hold only what differs from these rules.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/float_text.hpp"
#include "kit/narrow.hpp"
#include "py/args.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/property_types.hpp"
#include "py/sum_type.hpp"
#include "rmi/packet.hpp"
#include "rmi/packet_py.hpp"
#include "rmi/proto/record.hpp"

namespace velmora::rmi::record_py {

namespace nb = nanobind;
using proto::Record;

// The Python object of a packet class: the record and the borrow flag guarding it.
template <class R>
using PacketObject = vpy::Boxed<R>;

// ---------------------------------------------------------------------------------------------
// Field values. `arg` names the argument for the note; nullptr when the property adds it.

template <class T>
nb::object to_py(const T& v) {
    if constexpr (proto::is_optional_v<T>) {
        if (!v) return nb::none();
        return to_py(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return nb::bool_(v);
    } else if constexpr (std::is_enum_v<T>) {
        return vpy::enum_to_py(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return nb::float_(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nb::str(v.data(), v.size());
    } else if constexpr (std::is_integral_v<T>) {
        return nb::int_(v);
    } else {
        return vpy::boxed_new<T>(v);  // a member record
    }
}

// A member record (Position, JointAngles, ...): a field that reads as an object of its own.
template <class T>
inline constexpr bool is_member_record_v = !proto::is_optional_v<T> && !std::is_arithmetic_v<T> &&
                                           !std::is_enum_v<T> && !std::is_same_v<T, std::string>;

template <class R>
[[noreturn]] void raise_not_sendable(const char* field, double value, const char* arg);

// Refuses a record of proto::finite_floats_v holding a float that is not finite (read from a
// reply beyond the single-precision range), naming the field.
template <class R>
void check_sendable(const R& record, const char* arg) {
    if constexpr (proto::finite_floats_v<R>) {
        proto::for_each_field<R>([&](const auto& f, auto) {
            const auto& v = record.*(f.member);
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>)
                if (!std::isfinite(v)) raise_not_sendable<R>(f.name, v, arg);
        });
    }
}

template <class T>
T from_py(nb::handle h, const char* arg) {
    if constexpr (proto::is_optional_v<T>) {
        if (h.is_none()) return std::nullopt;
        return from_py<typename T::value_type>(h, arg);
    } else if constexpr (std::is_same_v<T, bool>) {
        return vpy::to_bool(h, arg);
    } else if constexpr (std::is_enum_v<T>) {
        return vpy::enum_from_py<T>(h, arg);
    } else if constexpr (std::is_same_v<T, float>) {
        return vpy::to_f32(h, arg);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return vpy::to_str(h, arg);
    } else if constexpr (std::is_integral_v<T>) {
        return vpy::to_int<T>(h, arg);
    } else {
        T record = vpy::boxed_copy<T>(h, arg);  // a member record
        check_sendable(record, arg);
        return record;
    }
}

// Raises ValueError "{Class}.{field} = {value} is not a value the controller can take (finite,
// within the single-precision range)", with the note for `arg` when given.
template <class R>
[[noreturn]] void raise_not_sendable(const char* field, double value, const char* arg) {
    std::string text = std::string(Record<R>::class_name) + "." + field + " = ";
    float_text::append_repr(text, value);
    text += " is not a value the controller can take (finite, within the single-precision range)";
    vpy::raise_with_note(PyExc_ValueError, text, arg);
}

// The value of row `f` of R from Python: from_py, but a float of a record with
// proto::finite_floats_v that would not be finite as a 32-bit float is refused (nothing stored).
template <class R>
float sendable_f32(const char* field, nb::handle h, const char* arg) {
    const double v = vpy::to_f64(h, arg);
    const float stored = narrow_f32(v);
    if (!std::isfinite(stored)) raise_not_sendable<R>(field, v, arg);
    return stored;
}

template <class R, class F>
typename F::type field_from_py(const F& f, nb::handle h, const char* arg) {
    using T = typename F::type;
    if constexpr (std::is_same_v<T, float> && proto::finite_floats_v<R>) {
        return sendable_f32<R>(f.name, h, arg);
    } else {
        return from_py<T>(h, arg);
    }
}

// "Name(a=1, b=2.5, c=TermType.FINE)": every named row, a float as the shortest text that reads
// back as the stored 32-bit value, any other value as Python's repr of its Python value (a member
// record by its own repr). The reprs run as the caller's code: the caller holds a copy.
template <class R>
std::string fields_repr(const R& rec) {
    std::string out = std::string(Record<R>::class_name) + "(";
    nb::object value, text;  // held across the reprs
    bool first = true;
    proto::for_each_field<R>([&](const auto& f, auto) {
        if (f.name == nullptr) return;
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += "=";
        const auto& v = rec.*(f.member);
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, float>) {
            float_text::append_repr(out, v);
        } else {
            value = to_py(v);
            vpy::run_callers_code([&] {
                text = nb::steal(PyObject_Repr(value.ptr()));
                if (!text.is_valid()) throw nb::python_error();
            });
            out += nb::cast<std::string>(text);
        }
    });
    return out + ")";
}

// ---------------------------------------------------------------------------------------------
// Properties: one read-write property per row with a Python name. Reads take a shared borrow;
// writes convert first, then take the exclusive borrow. A flag's setter names its value `on`. A
// member record reads as a view of the record in this object (py/box.hpp): a change to it, such
// as `move.position.z += 50.0`, changes this object.

template <class R>
void def_field_properties(nb::class_<PacketObject<R>>& cls) {
    proto::for_each_field<R>([&](const auto& f, auto) {
        if (f.name == nullptr) return;
        using T = typename std::decay_t<decltype(f)>::type;
        auto member = f.member;
        auto setter = [member, f](PacketObject<R>& self, nb::handle value) {
            T v;
            if constexpr (std::is_same_v<T, bool>) v = vpy::to_flag(value, nullptr);
            else v = field_from_py<R>(f, value, nullptr);
            auto b = self.guard().borrow_mut();
            self.ref().*member = std::move(v);
        };
        const char* note = std::is_same_v<T, bool> ? "on" : f.name;
        if constexpr (is_member_record_v<T>) {
            vpy::def_prop_rw(
                cls, f.name,
                [member](nb::handle h) {
                    auto& self = nb::cast<PacketObject<R>&>(h);
                    return vpy::boxed_view<T>(h, self.ref().*member, self.guard());
                },
                setter, note);
        } else {
            vpy::def_prop_rw(
                cls, f.name,
                [member](const PacketObject<R>& self) {
                    auto b = self.guard().borrow();
                    return to_py(self.ref().*member);
                },
                setter, note);
        }
        vpy::note_property<T>(cls, f.name, true);
    });
}

// ---------------------------------------------------------------------------------------------
// Constructors, bound like the parameters of a Python def so that binding errors name the
// constructor ("FrcWriteDOUT.__new__()").

// One parameter: its name, the row it fills, and its default (None for an optional field,
// False for a flag, zero where `zero` gives its text, none otherwise).
struct CtorParam {
    const char* name;
    std::size_t field;
    bool optional = false;
    bool flag = false;
    const char* zero = nullptr;  // "0.0" or "0": defaults to zero
};

// The parameter for row `index`, named after its property unless `name` is given.
template <class R>
constexpr CtorParam param_for(std::size_t index, const char* name = nullptr) {
    CtorParam p{name, index};
    proto::for_each_field<R>([&](const auto& f, auto i) {
        using T = typename std::decay_t<decltype(f)>::type;
        if (i != index) return;
        if (!name) p.name = f.name;
        p.optional = proto::is_optional_v<T>;
        p.flag = std::is_same_v<T, bool>;
    });
    return p;
}

// Every row, in order.
template <class R>
constexpr auto all_fields_params() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<CtorParam, sizeof...(I)>{param_for<R>(I)...};
    }(std::make_index_sequence<proto::field_count<R>()>{});
}

// Every row, in order; the rows from `required` on default to zero.
template <class R>
constexpr auto zero_default_params(std::size_t required) {
    auto params = all_fields_params<R>();
    proto::for_each_field<R>([&](const auto& f, auto i) {
        using T = typename std::decay_t<decltype(f)>::type;
        if (i >= required) params[i].zero = std::is_floating_point_v<T> ? "0.0" : "0";
    });
    return params;
}

// The leading rows that are neither optional nor flags; the rest keep their defaults.
template <class R>
constexpr std::size_t leading_required_count() {
    std::size_t n = 0;
    bool open = true;
    proto::for_each_field<R>([&](const auto& f, auto) {
        using T = typename std::decay_t<decltype(f)>::type;
        if (open && !proto::is_optional_v<T> && !std::is_same_v<T, bool>) ++n;
        else open = false;
    });
    return n;
}
template <class R>
constexpr auto leading_required_params() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<CtorParam, sizeof...(I)>{param_for<R>(I)...};
    }(std::make_index_sequence<leading_required_count<R>()>{});
}

// A constructor's parameter rows; `finish` runs on the filled record.
template <class R, std::size_t N>
struct Constructor {
    std::array<CtorParam, N> params;
    void (*finish)(R&) = nullptr;
};

// "Name(a, b=None, flag=False, c=0)\n--\n\n": the class docstring carrying the text signature.
template <class R, std::size_t N>
std::string constructor_doc(const std::array<CtorParam, N>& params) {
    std::string doc = std::string(Record<R>::class_name) + "(";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) doc += ", ";
        doc += params[i].name;
        if (params[i].flag) doc += "=False";
        else if (params[i].optional) doc += "=None";
        else if (params[i].zero) doc += std::string("=") + params[i].zero;
    }
    return doc + ")\n--\n\n";
}

template <class R, std::size_t N>
void def_constructor(nb::class_<PacketObject<R>>& cls, Constructor<R, N> ctor) {
    cls.def(nb::new_([ctor](nb::args args, nb::kwargs kwargs) {
        const nb::int_ zero(0);
        std::vector<vpy::Param> params;
        for (const CtorParam& p : ctor.params)
            params.push_back(p.flag ? vpy::optional_false(p.name)
                             : p.optional ? vpy::optional_none(p.name)
                             : p.zero     ? vpy::Param{p.name, zero}
                                          : vpy::required(p.name));
        std::vector<nb::handle> bound =
            vpy::bind_args(std::string(Record<R>::class_name) + ".__new__", params, args, kwargs);
        R record{};
        for (std::size_t i = 0; i < N; ++i) {
            proto::for_each_field<R>([&](const auto& f, auto idx) {
                if (idx == ctor.params[i].field)
                    record.*(f.member) = field_from_py<R>(f, bound[i], ctor.params[i].name);
            });
        }
        if (ctor.finish) ctor.finish(record);
        return PacketObject<R>(std::move(record));
    }));
    // Each parameter takes what the property of its row takes.
    for (const CtorParam& p : ctor.params) {
        proto::for_each_field<R>([&](const auto& f, auto idx) {
            using T = typename std::decay_t<decltype(f)>::type;
            if (idx == p.field) vpy::note_signature(cls, "__init__", p.name, &vpy::type_text<T, true>);
        });
    }
}

// ---------------------------------------------------------------------------------------------
// Classes. `S` is the family's sum type (Command, Instruction, CommandResponse, ...) and `Env`
// the envelope carrying it (SendPacket for requests, ResponsePacket for responses).

template <class Env>
struct EnvelopeMethods;
template <>
struct EnvelopeMethods<SendPacket> {
    static constexpr const char* name = "SendPacket";
    static constexpr const char* into = "into_send_packet";
    static constexpr const char* into_sig = "def into_send_packet(self)";
    static constexpr const char* from = "from_send_packet";
    static constexpr const char* from_sig = "def from_send_packet(packet)";
    static nb::object into_py(SendPacket p) { return send_packet_into_py(std::move(p)); }
    static SendPacket from_py(nb::handle h) { return send_packet_from_py(h, "packet"); }
};
template <>
struct EnvelopeMethods<ResponsePacket> {
    static constexpr const char* name = "ResponsePacket";
    static constexpr const char* into = "into_response_packet";
    static constexpr const char* into_sig = "def into_response_packet(self)";
    static constexpr const char* from = "from_response_packet";
    static constexpr const char* from_sig = "def from_response_packet(packet)";
    static nb::object into_py(ResponsePacket p) { return response_packet_into_py(std::move(p)); }
    static ResponsePacket from_py(nb::handle h) { return response_packet_from_py(h, "packet"); }
};

// The class of R with its properties, the envelope crossing, counterpart_typeinfo and __str__.
template <class Env, class S, class R>
nb::class_<PacketObject<R>> def_packet_class(nb::module_& m, const char* doc) {
    using M = EnvelopeMethods<Env>;
    vpy::all_append(m, Record<R>::class_name);
    nb::class_<PacketObject<R>> cls =
        doc ? nb::class_<PacketObject<R>>(m, Record<R>::class_name, doc, nb::is_final())
            : nb::class_<PacketObject<R>>(m, Record<R>::class_name, nb::is_final());
    def_field_properties<R>(cls);
    auto wrap = [](R value) { return Env(std::in_place_type<S>, S(std::in_place_type<R>, std::move(value))); };
    cls.def(M::into, [wrap](const PacketObject<R>& self) { return M::into_py(wrap(self.copy())); }, nb::sig(M::into_sig));
    cls.def_static(
        M::from,
        [](nb::handle packet) {
            Env value = M::from_py(packet);
            auto* family = std::get_if<S>(&value);
            if (family == nullptr || !std::holds_alternative<R>(*family))
                vpy::raise(PyExc_ValueError, "Packet type mismatch");
            return vpy::boxed_new<R>(std::get<R>(std::move(*family)));
        },
        nb::arg("packet").none(), nb::sig(M::from_sig));
    cls.def_static(
        "counterpart_typeinfo",
        [] { return nb::borrow(nb::type<PacketObject<typename Record<R>::counterpart>>()); },
        nb::sig("def counterpart_typeinfo()"));
    vpy::note_signature(cls, M::into, "return", M::name);
    vpy::note_signature(cls, M::from, "packet", M::name);
    vpy::note_signature(cls, M::from, "return", &vpy::class_text<PacketObject<R>>);
    vpy::note_signature(cls, "counterpart_typeinfo", "return",
                        &vpy::class_type_text<PacketObject<typename Record<R>::counterpart>>);
    cls.def("__str__", [wrap](const PacketObject<R>& self) { return pretty(wrap(self.copy())); });
    if constexpr (std::is_same_v<Env, ResponsePacket>)
        cls.def("__repr__", [](const PacketObject<R>& self) { return fields_repr(self.copy()); });
    if constexpr (std::is_same_v<Env, SendPacket>) {
        // Found by the object's exact class: the object is one of PacketObject<R>.
        using Reply = PacketObject<typename Record<R>::counterpart>;
        add_request_class(cls, RequestClass{[](nb::handle object) {
                                                R record = nb::inst_ptr<PacketObject<R>>(object)->copy();
                                                return SendPacket(std::in_place_type<S>,
                                                                  S(std::in_place_type<R>, std::move(record)));
                                            },
                                            [] { return nb::handle(vpy::class_of<Reply>()); }});
    } else {
        add_response_class(cls, [](const ResponsePacket& packet) {
            auto* family = std::get_if<S>(&packet);
            if (family == nullptr || !std::holds_alternative<R>(*family))
                vpy::raise(PyExc_ValueError, "Packet type mismatch");
            return vpy::boxed_new<R>(std::get<R>(*family));
        });
    }
    return cls;
}

// Runs after a request's class pair is defined; specialize to add methods.
template <class R>
struct Extend {
    static void request(nb::class_<PacketObject<R>>&) {}
    static void response(nb::class_<PacketObject<typename Record<R>::counterpart>>&) {}
};

// Every request of Req with its constructor, each followed by its response class (Resp), in
// reverse alphabetical order of the request names. `ctor_of<R>()` gives a request's
// Constructor.
template <class Req, class Resp, class CtorOf>
void def_class_pairs(nb::module_& m, CtorOf ctor_of) {
    constexpr std::size_t n = std::variant_size_v<Req>;
    std::array<std::size_t, n> order{};
    std::array<const char*, n> names{};
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((order[I] = I, names[I] = Record<std::variant_alternative_t<I, Req>>::class_name), ...);
    }(std::make_index_sequence<n>{});
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return std::strcmp(names[a], names[b]) > 0; });
    for (std::size_t index : order) {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((index == I ? [&] {
                using R = std::variant_alternative_t<I, Req>;
                using P = typename Record<R>::counterpart;
                auto ctor = ctor_of.template operator()<R>();
                static const std::string doc = constructor_doc<R>(ctor.params);
                auto req = def_packet_class<SendPacket, Req, R>(m, doc.c_str());
                def_constructor(req, ctor);
                Extend<R>::request(req);
                auto resp = def_packet_class<ResponsePacket, Resp, P>(m, nullptr);
                Extend<R>::response(resp);
            }() : void()), ...);
        }(std::make_index_sequence<n>{});
    }
}

// The variant list of a sum type of records; each variant is named after the request class
// (for a response, its counterpart's).
template <class S, bool kResponses>
std::vector<vpy::SumVariant<S>> record_variants() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::vector<vpy::SumVariant<S>>{[] {
            using R = std::variant_alternative_t<I, S>;
            using Request = std::conditional_t<kResponses, typename Record<R>::counterpart, R>;
            return vpy::SumVariant<S>{
                Record<Request>::class_name,
                [] { return nb::handle(nb::type<PacketObject<R>>()); },
                [](nb::handle h) {
                    return vpy::with_note("_0", [&] { return S(std::in_place_index<I>, nb::cast<const PacketObject<R>&>(h).copy()); });
                },
                [](const S& value) { return vpy::boxed_new<R>(std::get<I>(value)); },
            };
        }()...};
    }(std::make_index_sequence<std::variant_size_v<S>>{});
}

}  // namespace velmora::rmi::record_py
