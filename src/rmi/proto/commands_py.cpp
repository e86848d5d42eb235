// Python face of the RMI commands. Every class holds one record of commands.hpp plus a borrow
// flag; the properties, conversions and text forms are generated from the records' field
// descriptors, so Python names, JSON keys and field order come from one table.
#include "rmi/proto/commands_py.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

#include "joints.hpp"
#include "joints_py.hpp"
#include "py/args.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/sum_type.hpp"
#include "kit/json.hpp"
#include "rmi/packet.hpp"
#include "rmi/packet_py.hpp"
#include "rmi/proto/commands.hpp"
#include "rmi/proto/member_structs_py.hpp"

namespace velmora::rmi::proto::py {
namespace nb = nanobind;
namespace vpy = velmora::py;
using rmi::ResponsePacket;
using rmi::SendPacket;

namespace {

// A Python-visible packet object: the record and the object's borrow flag.
template <class R>
using Obj = vpy::Boxed<R>;

template <class R>
nb::object new_object(R value) {
    // Wraps the record in a fresh Python object of class Obj<R>; `value` is moved in, so the
    // caller's record is consumed.
    return vpy::boxed_new(std::move(value));
}

// A copy of the record held by `h`, which must be an Obj<R>; taken under a shared borrow.
template <class R>
R copy_of(nb::handle h) {
    // nb::cast raises when `h` is not an Obj<R>, so a handle of the wrong class never reaches
    // copy().
    return nb::cast<const Obj<R>&>(h).copy();
}
template <class R>
R copy_of(const Obj<R>& o) {
    // Overload for an object already cast, used by the bound methods whose `self` nanobind has
    // already checked.
    return o.copy();
}

template <class R>
nb::handle class_of() {
    // Looks up the Python class registered for Obj<R>; it is called only when a bound method or
    // sum variant needs the class, so the class only has to exist by then.
    return nb::type<Obj<R>>();
}

// Envelope crossings: a command travels in the Command variant of SendPacket, a command
// response in the Command variant of ResponsePacket.
nb::object command_into_send_packet(Command c) {
    // Only the Command alternative of SendPacket is ever built here; the packet is then handed to
    // the packet layer's own Python conversion.
    return rmi::send_packet_into_py(SendPacket(std::in_place_type<Command>, std::move(c)));
}
// The command held by a SendPacket object, or nullopt for another kind of packet.
std::optional<Command> command_from_send_packet(nb::handle packet, const char* arg) {
    // send_packet_from_py does the argument checking and raises for an object that is not a send
    // packet; `arg` names the parameter in that error.
    SendPacket p = rmi::send_packet_from_py(packet, arg);
    // get_if yields null for any other packet alternative, which the callers turn into a
    // ValueError.
    if (auto* c = std::get_if<Command>(&p)) return std::move(*c);
    return std::nullopt;
}
nb::object command_into_response_packet(CommandResponse r) {
    // Mirrors command_into_send_packet for the reply direction.
    return rmi::response_packet_into_py(ResponsePacket(std::in_place_type<CommandResponse>, std::move(r)));
}
std::optional<CommandResponse> command_from_response_packet(nb::handle packet, const char* arg) {
    // As in command_from_send_packet, a non-packet raises here, while a packet of another kind
    // falls through to nullopt.
    ResponsePacket p = rmi::response_packet_from_py(packet, arg);
    if (auto* r = std::get_if<CommandResponse>(&p)) return std::move(*r);
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Field values to and from Python

template <class T>
inline constexpr bool is_enum_field = std::is_same_v<T, OnOff> || std::is_same_v<T, ApplicationType> ||
                                      std::is_same_v<T, PalletizingMode>;
// Nested record types that member_structs converts as whole Python objects instead of scalars.
template <class T>
inline constexpr bool is_record_field = std::is_same_v<T, Position> || std::is_same_v<T, Configuration> ||
                                        std::is_same_v<T, FrameData> || std::is_same_v<T, JointAngles>;

template <class T>
nb::object to_py(const T& v) {
    // Optional is tested first so an empty value of any inner type becomes None; a set value
    // recurses, so std::optional<std::uint8_t> holding 3 yields the int 3.
    if constexpr (is_optional_v<T>) {
        if (!v) return nb::none();
        return to_py(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return nb::bool_(v);
    } else if constexpr (is_enum_field<T>) {
        return vpy::enum_to_py<T>(v);
    } else if constexpr (is_record_field<T>) {
        return member_structs::py::to_py(v);
    } else if constexpr (std::is_same_v<T, float>) {
        // Widened to double because a Python float is a double; the widening is exact.
        return nb::float_(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nb::str(v.data(), v.size());
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        // Signed and unsigned go through the widest type of their own signedness, so any signed or
        // unsigned field keeps its value; a uint16 of 65535 stays 65535 instead of becoming -1.
        return nb::int_(static_cast<long long>(v));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return nb::int_(static_cast<unsigned long long>(v));
    } else {
        // The condition depends on T, so the assertion fires only for a field type that reaches
        // this branch, naming the missing conversion at compile time.
        static_assert(sizeof(T) == 0, "no Python conversion for this field type");
    }
}

template <class T>
T from_py(nb::handle h, const char* arg) {
    // None maps to nullopt only for optional fields; a required field given None falls to the
    // inner conversion, which raises with `arg` in its message.
    if constexpr (is_optional_v<T>) {
        if (h.is_none()) return std::nullopt;
        return from_py<typename T::value_type>(h, arg);
    } else if constexpr (std::is_same_v<T, bool>) {
        // Same branch order as to_py, so a value read back from a property converts to the same
        // field type it came from.
        return vpy::to_bool(h, arg);
    } else if constexpr (is_enum_field<T>) {
        return vpy::enum_from_py<T>(h, arg);
    } else if constexpr (is_record_field<T>) {
        return member_structs::py::from_py<T>(h, arg);
    } else if constexpr (std::is_same_v<T, float>) {
        return vpy::to_f32(h, arg);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return vpy::to_str(h, arg);
    } else if constexpr (std::is_integral_v<T>) {
        // One template covers every integer width; the target type T is passed on, so the
        // conversion knows which width it must fit.
        return vpy::to_int<T>(h, arg);
    } else {
        static_assert(sizeof(T) == 0, "no Python conversion for this field type");
    }
}

// ---------------------------------------------------------------------------------------------
// Properties

template <class R, class F, std::size_t... I>
void for_each_field_impl(F&& f, std::index_sequence<I...>) {
    (f(std::get<I>(Record<R>::fields)), ...);
}
// Calls `f` once per field descriptor of R, in the order of Record<R>::fields, so properties are
// defined in the table's field order.
template <class R, class F>
void for_each_field(F&& f) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<R>::fields)>>;
    // The fold over the index sequence runs left to right, which keeps that order.
    for_each_field_impl<R>(f, std::make_index_sequence<n>{});
}

// Gives every field of R a read-write Python property named by its descriptor, so property names
// always match the field table.
template <class R>
void def_field_properties(nb::class_<Obj<R>>& cls) {
    for_each_field<R>([&](const auto& f) {
        using T = typename std::decay_t<decltype(f)>::type;
        // The member pointer is copied into both lambdas, which outlive this call as the
        // property's getter and setter.
        auto member = f.member;
        // The RTSA flag's setter names its argument `on`.
        const char* note = std::is_same_v<T, bool> ? "on" : f.name;
        vpy::def_prop_rw(
            cls, f.name,
            [member](const Obj<R>& self) {
                // The getter holds a shared borrow only while the field is converted, so a
                // concurrent mutable borrow of the same object is refused instead of seeing a
                // half-written record.
                auto b = self.flag.borrow();
                return to_py(self.value.*member);
            },
            [member](Obj<R>& self, nb::handle value) {
                // Converting before the mutable borrow is taken means a bad value raises with the
                // record untouched and no borrow held while Python code runs.
                T v = from_py<T>(value, nullptr);  // the note is added by the property
                auto b = self.flag.borrow_mut();
                // Moved in under the exclusive borrow, so no reader sees the field mid-assignment.
                self.value.*member = std::move(v);
            },
            note);
    });
}

// ---------------------------------------------------------------------------------------------
// Classes

std::string class_doc(const char* signature) { return std::string(signature) + "\n--\n\n"; }

// Builds a request class: field properties, packet conversions in both directions, the counterpart
// lookup and a text form; each caller adds the constructor afterwards.
template <class R>
nb::class_<Obj<R>> request_class(nb::module_& m, const char* signature) {
    vpy::all_append(m, Record<R>::class_name);
    // The "\n--\n\n" that class_doc appends after the signature is the CPython convention for a
    // text signature at the head of a docstring; the static local keeps the text alive past this
    // call, once per class since each R is its own instantiation.
    static const std::string doc = class_doc(signature);
    // is_final stops Python code from subclassing, so every instance is exactly an Obj<R>.
    nb::class_<Obj<R>> cls(m, Record<R>::class_name, doc.c_str(), nb::is_final());
    def_field_properties<R>(cls);
    cls.def(
        "into_send_packet",
        [](const Obj<R>& self) { return command_into_send_packet(Command(copy_of(self))); },
        nb::sig("def into_send_packet(self)"));
    cls.def_static(
        "from_send_packet",
        [](nb::handle packet) {
            std::optional<Command> c = command_from_send_packet(packet, "packet");
            // Both a packet of another kind and a command of another type land here; for example
            // FrcReset.from_send_packet on a packet that holds an FrcPause raises ValueError.
            if (!c || !std::holds_alternative<R>(*c)) vpy::raise(PyExc_ValueError, "Packet type mismatch");
            // The command was moved out of the packet copy, so the new object owns its record
            // outright.
            return new_object<R>(std::get<R>(std::move(*c)));
        },
        nb::arg("packet").none(), nb::sig("def from_send_packet(packet)"));
    cls.def_static(
        "counterpart_typeinfo", [] { return nb::borrow(class_of<typename Record<R>::counterpart>()); },
        nb::sig("def counterpart_typeinfo()"));
    // The text form comes from pretty() on the whole command, so it matches the generic Command
    // rendering.
    cls.def("__str__", [](const Obj<R>& self) { return pretty(Command(copy_of(self))); });
    return cls;
}

// Response counterpart of request_class; it gets no docstring signature and no constructor.
template <class R>
nb::class_<Obj<R>> response_class(nb::module_& m) {
    vpy::all_append(m, Record<R>::class_name);
    nb::class_<Obj<R>> cls(m, Record<R>::class_name, nb::is_final());
    // No constructor: response objects come only from replies.
    def_field_properties<R>(cls);
    cls.def(
        "into_response_packet",
        [](const Obj<R>& self) {
            // Copies as in into_send_packet, leaving the response object intact.
            return command_into_response_packet(CommandResponse(copy_of(self)));
        },
        nb::sig("def into_response_packet(self)"));
    cls.def_static(
        "from_response_packet",
        [](nb::handle packet) {
            std::optional<CommandResponse> r = command_from_response_packet(packet, "packet");
            // A packet of another kind and a response of another command both raise the same
            // ValueError.
            if (!r || !std::holds_alternative<R>(*r)) vpy::raise(PyExc_ValueError, "Packet type mismatch");
            return new_object<R>(std::get<R>(std::move(*r)));
        },
        nb::arg("packet").none(), nb::sig("def from_response_packet(packet)"));
    cls.def_static(
        "counterpart_typeinfo", [] { return nb::borrow(class_of<typename Record<R>::counterpart>()); },
        nb::sig("def counterpart_typeinfo()"));
    // Printed through pretty() on CommandResponse, the same path as the sum type's values.
    cls.def("__str__", [](const Obj<R>& self) { return pretty(CommandResponse(copy_of(self))); });
    return cls;
}


// ---------------------------------------------------------------------------------------------
// Constructor arguments, bound like the parameters of a Python def so that binding errors name
// the constructor ("FrcWriteDOUT.__new__()").

using vpy::Param;
// A parameter that must be given, positionally or by keyword.
Param req(const char* name) { return vpy::required(name); }
// A parameter that may be left out and then binds to None, which the optional field conversion
// turns into nullopt.
Param opt(const char* name) { return vpy::optional_none(name); }

// Defines the class's constructor: `make` receives one handle per parameter, in order.
template <class R, std::size_t N, class F>
void def_constructor(nb::class_<Obj<R>>& cls, std::array<Param, N> params, F make) {
    // nb::new_ defines __new__; params and make are captured by value because the lambda lives as
    // long as the class.
    cls.def(nb::new_([params, make](nb::args args, nb::kwargs kwargs) {
        // bind_args matches positionals and keywords against `params` the way a Python def would,
        // and returns handles in parameter order; the qualified name heads its errors.
        std::vector<nb::handle> bound = vpy::bind_args(std::string(Record<R>::class_name) + ".__new__",
                                                       std::vector<Param>(params.begin(), params.end()), args, kwargs);
        std::array<nb::handle, N> h{};
        // With one bound handle per parameter this fills `h` exactly, so std::apply can spread the
        // handles over make's N arguments.
        std::copy(bound.begin(), bound.end(), h.begin());
        // make's record is wrapped directly as the new object's value.
        return Obj<R>(std::apply(make, h));
    }));
}

using nb::arg;

// Constructors without fields take no arguments.
template <class R>
void empty_constructor(nb::class_<Obj<R>>& cls) {
    // With zero parameters std::apply calls make() with nothing, yielding a default-built record.
    def_constructor(cls, std::array<Param, 0>{}, [] { return R{}; });
}

template <class T>
T conv(nb::handle h, const char* arg) {
    // Thin alias so each constructor names the field type at the call; the `arg` string is the
    // Python parameter name shown in errors.
    return from_py<T>(h, arg);
}

// Each block makes a request class, its constructor and then the paired response class;
// counterpart lookups happen only when called, so a request class may be made before its response.
void register_pair_classes(nb::module_& m) {
    using H = nb::handle;
    // Reverse alphabetical order of the request names, each request followed by its response.
    {
        // For example FrcWriteUToolData(1, frame) leaves `group` as None, so the record's group is
        // nullopt; tool_number is range-limited by the int8 conversion.
        auto c = request_class<FrcWriteUToolData>(m, "FrcWriteUToolData(tool_number, frame, group=None)");
        def_constructor(c, std::array<Param, 3>{req("tool_number"), req("frame"), opt("group")},
                        [](H tool_number, H frame, H group) {
                            FrcWriteUToolData r;
                            r.tool_number = conv<std::int8_t>(tool_number, "tool_number");
                            r.frame = conv<FrameData>(frame, "frame");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcWriteUToolDataResponse>(m);
    }
    {
        auto c = request_class<FrcWriteUFrameData>(m, "FrcWriteUFrameData(frame_number, frame, group=None)");
        def_constructor(c, std::array<Param, 3>{req("frame_number"), req("frame"), opt("group")},
                        [](H frame_number, H frame, H group) {
                            FrcWriteUFrameData r;
                            r.frame_number = conv<std::int8_t>(frame_number, "frame_number");
                            r.frame = conv<FrameData>(frame, "frame");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcWriteUFrameDataResponse>(m);
    }
    {
        auto c = request_class<FrcWritePositionRegister>(
            m, "FrcWritePositionRegister(register_number, configuration, position, group=None)");
        def_constructor(c,
                        std::array<Param, 4>{req("register_number"), req("configuration"), req("position"),
                                             opt("group")},
                        [](H register_number, H configuration, H position, H group) {
                            FrcWritePositionRegister r;
                            r.register_number = conv<std::uint16_t>(register_number, "register_number");
                            // The Python parameter `configuration` fills the record member spelled
                            // `congifuration`.
                            r.congifuration = conv<Configuration>(configuration, "configuration");
                            r.position = conv<Position>(position, "position");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcWritePositionRegisterResponse>(m);
    }
    {
        // The constructor keywords port_num and port_val differ from the record members
        // port_number and port_value, so keyword calls must use the short names.
        auto c = request_class<FrcWriteDOUT>(m, "FrcWriteDOUT(port_num, port_val)");
        def_constructor(c, std::array<Param, 2>{req("port_num"), req("port_val")},
                        [](H port_num, H port_val) {
                            FrcWriteDOUT r;
                            r.port_number = conv<std::uint16_t>(port_num, "port_num");
                            // port_val goes through the OnOff enum conversion, not a bool
                            // conversion.
                            r.port_value = conv<OnOff>(port_val, "port_val");
                            return r;
                        });
        response_class<FrcWriteDOUTResponse>(m);
    }
    {
        auto c = request_class<FrcSetUFrameUTool>(m, "FrcSetUFrameUTool(u_tool_number, u_frame_number, group=None)");
        def_constructor(c, std::array<Param, 3>{req("u_tool_number"), req("u_frame_number"), opt("group")},
                        [](H u_tool_number, H u_frame_number, H group) {
                            FrcSetUFrameUTool r;
                            r.u_tool_number = conv<std::uint8_t>(u_tool_number, "u_tool_number");
                            r.u_frame_number = conv<std::uint8_t>(u_frame_number, "u_frame_number");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcSetUFrameUToolResponse>(m);
    }
    {
        auto c = request_class<FrcSetOverRide>(m, "FrcSetOverRide(value)");
        def_constructor(c, std::array<Param, 1>{req("value")},
                        [](H value) {
                            FrcSetOverRide r;
                            r.value = conv<std::uint8_t>(value, "value");
                            return r;
                        });
        response_class<FrcSetOverRideResponse>(m);
    }
    {
        // Takes no arguments; any argument is rejected by bind_args.
        auto c = request_class<FrcReset>(m, "FrcReset()");
        empty_constructor(c);
        response_class<FrcResetResponse>(m);
    }
    {
        // Unlike FrcReadPositionRegister, the number here is a signed 8-bit value.
        auto c = request_class<FrcReadUToolData>(m, "FrcReadUToolData(frame_number, group=None)");
        def_constructor(c, std::array<Param, 2>{req("frame_number"), opt("group")},
                        [](H frame_number, H group) {
                            FrcReadUToolData r;
                            r.frame_number = conv<std::int8_t>(frame_number, "frame_number");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcReadUToolDataResponse>(m);
    }
    {
        auto c = request_class<FrcReadUFrameData>(m, "FrcReadUFrameData(frame_number, group=None)");
        def_constructor(c, std::array<Param, 2>{req("frame_number"), opt("group")},
                        [](H frame_number, H group) {
                            FrcReadUFrameData r;
                            r.frame_number = conv<std::int8_t>(frame_number, "frame_number");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcReadUFrameDataResponse>(m);
    }
    {
        auto c = request_class<FrcReadTCPSpeed>(m, "FrcReadTCPSpeed()");
        empty_constructor(c);
        response_class<FrcReadTCPSpeedResponse>(m);
    }
    {
        auto c = request_class<FrcReadPositionRegister>(m, "FrcReadPositionRegister(register_number, group=None)");
        def_constructor(c, std::array<Param, 2>{req("register_number"), opt("group")},
                        [](H register_number, H group) {
                            FrcReadPositionRegister r;
                            r.register_number = conv<std::uint16_t>(register_number, "register_number");
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcReadPositionRegisterResponse>(m);
    }
    {
        auto c = request_class<FrcReadJointAngles>(m, "FrcReadJointAngles(group=None)");
        def_constructor(c, std::array<Param, 1>{opt("group")},
                        [](H group) {
                            FrcReadJointAngles r;
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        // Kept in `resp` so one extra method can be added beyond the generated ones.
        auto resp = response_class<FrcReadJointAnglesResponse>(m);
        resp.def(
            "joints",
            [](const Obj<FrcReadJointAnglesResponse>& self, H format, H tmpl) {
                // The shared borrow is held for the whole conversion because joint_angles is read
                // by reference.
                auto b = self.flag.borrow();
                // .none() on both arguments lets None reach these converters, which decide whether
                // None is accepted.
                joints::JointFormat f = joints::py::format_from_py(format, "format");
                joints::JointTemplate t = joints::py::template_from_py(tmpl, "template");
                JointAngles converted =
                    joints::convert_from(f, joints::JointFormat::FanucDeg, t, self.value.joint_angles);
                return member_structs::py::to_py(converted);
            },
            arg("format").none(), arg("template").none(), nb::sig("def joints(self, format, template)"));
    }
    {
        // count=None leaves the record's count as nullopt.
        auto c = request_class<FrcReadError>(m, "FrcReadError(count=None)");
        def_constructor(c, std::array<Param, 1>{opt("count")},
                        [](H count) {
                            FrcReadError r;
                            r.count = conv<std::optional<std::uint8_t>>(count, "count");
                            return r;
                        });
        response_class<FrcReadErrorResponse>(m);
    }
    {
        auto c = request_class<FrcReadDIN>(m, "FrcReadDIN(port_number)");
        def_constructor(c, std::array<Param, 1>{req("port_number")},
                        [](H port_number) {
                            FrcReadDIN r;
                            r.port_number = conv<std::uint16_t>(port_number, "port_number");
                            return r;
                        });
        response_class<FrcReadDINResponse>(m);
    }
    {
        auto c = request_class<FrcReadCartesianPosition>(m, "FrcReadCartesianPosition(group=None)");
        def_constructor(c, std::array<Param, 1>{opt("group")},
                        [](H group) {
                            FrcReadCartesianPosition r;
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcReadCartesianPositionResponse>(m);
    }
    {
        auto c = request_class<FrcPause>(m, "FrcPause()");
        empty_constructor(c);
        response_class<FrcPauseResponse>(m);
    }
    {
        auto c = request_class<FrcInitialize>(
            m, "FrcInitialize(group_mask=None, application=None, equipment=None, rtsa=False, palletizing_mode=None)");
        def_constructor(c,
                        std::array<Param, 5>{opt("group_mask"), opt("application"), opt("equipment"),
                                             vpy::optional_false("rtsa"), opt("palletizing_mode")},
                        [](H group_mask, H application, H equipment, H rtsa, H palletizing_mode) {
                            FrcInitialize r;
                            r.group_mask = conv<std::optional<std::uint8_t>>(group_mask, "group_mask");
                            r.application = conv<std::optional<ApplicationType>>(application, "application");
                            r.equipment = conv<std::optional<std::uint8_t>>(equipment, "equipment");
                            r.rtsa = conv<bool>(rtsa, "rtsa");
                            r.palletizing_mode =
                                conv<std::optional<PalletizingMode>>(palletizing_mode, "palletizing_mode");
                            return r;
                        });
        response_class<FrcInitializeResponse>(m);
    }
    {
        auto c = request_class<FrcGetUFrameUTool>(m, "FrcGetUFrameUTool(group=None)");
        def_constructor(c, std::array<Param, 1>{opt("group")},
                        [](H group) {
                            FrcGetUFrameUTool r;
                            r.group = conv<std::optional<std::uint8_t>>(group, "group");
                            return r;
                        });
        response_class<FrcGetUFrameUToolResponse>(m);
    }
    {
        auto c = request_class<FrcGetStatus>(m, "FrcGetStatus()");
        empty_constructor(c);
        response_class<FrcGetStatusResponse>(m);
    }
    {
        auto c = request_class<FrcContinue>(m, "FrcContinue()");
        empty_constructor(c);
        response_class<FrcContinueResponse>(m);
    }
    {
        auto c = request_class<FrcAbort>(m, "FrcAbort()");
        empty_constructor(c);
        response_class<FrcAbortResponse>(m);
    }
}

// ---------------------------------------------------------------------------------------------
// Sum types

template <class S, std::size_t I>
vpy::SumVariant<S> sum_variant(const char* name) {
    using R = std::variant_alternative_t<I, S>;
    // Bundles the variant's name, its Python class, payload-to-sum conversion and sum-to-object
    // conversion for vpy::def_sum_type.
    return vpy::SumVariant<S>{
        name,
        [] { return class_of<R>(); },
        [](nb::handle payload) {
            // in_place_index selects the alternative by position, not by type; with_note adds "_0"
            // to conversion errors so they point at the payload, and copy_of copies the payload
            // object's record.
            return S(std::in_place_index<I>, vpy::with_note("_0", [&] { return copy_of<R>(payload); }));
        },
        [](const S& value) { return new_object<R>(std::get<I>(value)); },
    };
}

// Builds one variant per alternative of S, in index order.
template <class S, std::size_t... I>
std::vector<vpy::SumVariant<S>> sum_variants(std::index_sequence<I...>) {
    // Variant classes are named after the request class of each command.
    return {sum_variant<S, I>(Record<typename Record<std::variant_alternative_t<I, S>>::counterpart>::class_name)...};
}

}  // namespace

// Defines all request and response classes in the module.
void register_commands(nb::module_& m) { register_pair_classes(m); }

void register_command_sum_types(nb::module_& m) {
    // Command gets the same export entry as each record class.
    vpy::all_append(m, "Command");
    // Request variants are named after their own class.
    std::vector<vpy::SumVariant<Command>> cmd;
    // The immediately invoked template lambda pushes variants in index order 0 to kCommandCount-1,
    // so the variant order follows the Command alternatives.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (cmd.push_back(sum_variant<Command, I>(Record<std::variant_alternative_t<I, Command>>::class_name)), ...);
    }(std::make_index_sequence<kCommandCount>{});
    // def_sum_type receives the built variants and defines the sum type named Command in the
    // module.
    auto command = vpy::def_sum_type<Command>(m, "Command", std::move(cmd));
    // The name is taken from the held command, whichever alternative it is.
    command.def_prop_ro("packet_name",
                        [](const vpy::SumBox<Command>& self) { return std::string(packet_name(self.value)); });

    vpy::all_append(m, "CommandResponse");
    // The same kCommandCount sizes the response variants, so CommandResponse is expected to have
    // one alternative per command; each variant carries the class name of its record's
    // counterpart.
    auto response = vpy::def_sum_type<CommandResponse>(
        m, "CommandResponse", sum_variants<CommandResponse>(std::make_index_sequence<kCommandCount>{}));
    response.def_prop_ro("packet_name",
                         [](const vpy::SumBox<CommandResponse>& self) { return std::string(packet_name(self.value)); });
    // Only responses expose error_id; it is read from whichever response alternative is held.
    response.def_prop_ro("error_id", [](const vpy::SumBox<CommandResponse>& self) { return error_id(self.value); });
}

void register_commands_internal(nb::module_ internal) {
    // The command-response reader on one reply text; ValueError with the reader's message.
    internal.def("read_command_response", [](const std::string& text) {
        std::string error;
        std::optional<json::Value> value = json::parse(text, error);
        // A text that is not JSON stops here with the parser's message, before the response reader
        // runs.
        if (!value) vpy::raise(PyExc_ValueError, error);
        // `error` is overwritten by the reader only on its own failure, so each ValueError carries
        // the message of the stage that failed.
        std::optional<CommandResponse> r = read_command_response(*value, error);
        if (!r) vpy::raise(PyExc_ValueError, error);
        // A successful read is returned as a CommandResponse sum-type value.
        return vpy::sum_to_py<CommandResponse>(std::move(*r));
    });
}

}  // namespace velmora::rmi::proto::py
