// Python classes of the 16 RMI instructions and their responses, and the sum types
// `Instruction` and `InstructionResponse`.
#include "rmi/proto/instructions_py.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/args.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/sum_type.hpp"
#include "rmi/proto/instructions.hpp"
#include "rmi/packet_py.hpp"
#include "rmi/proto/member_structs_py.hpp"

namespace velmora::rmi::proto {

namespace {

namespace nb = nanobind;
namespace vpy = velmora::py;

// ---------------------------------------------------------------------------------------------
// The Python object of a packet class: the record and the borrow flag guarding it. A copy
// starts with a free flag.

template <typename R>
using PacketObject = vpy::Boxed<R>;

// Casts the handle to the boxed record of R and returns a copy, so the caller's record is
// independent of the Python object. nb::cast throws when h is not an object of that class.
template <typename R>
R copy_record(nb::handle h) {
    return nb::cast<PacketObject<R>&>(h).copy();
}

// Takes the record by value and moves it into a new boxed Python object, whose borrow flag starts
// free.
template <typename R>
nb::object new_packet_object(R rec) {
    return vpy::boxed_new(std::move(rec));
}

// ---------------------------------------------------------------------------------------------
// Field conversions shared by constructors and property setters. `arg` names the argument for
// the note; nullptr when the property machinery adds the note itself.

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// The order of the branches matters. bool is tested before is_integral because bool is itself
// integral, and an optional is unwrapped first, so that None becomes nullopt. For example,
// std::optional<std::uint8_t> given None returns nullopt, and given 5 goes through
// to_int<std::uint8_t>. Any type not listed, such as a nested member record, falls to
// member_record_from_py.
template <typename T>
T from_py(nb::handle h, const char* arg) {
    if constexpr (is_optional<T>::value) {
        if (h.is_none()) return std::nullopt;
        return from_py<typename T::value_type>(h, arg);
    } else if constexpr (std::is_same_v<T, bool>) {
        return vpy::to_bool(h, arg);
    } else if constexpr (std::is_integral_v<T>) {
        return vpy::to_int<T>(h, arg);
    } else if constexpr (std::is_same_v<T, float>) {
        return vpy::to_f32(h, arg);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return vpy::to_str(h, arg);
    } else if constexpr (std::is_enum_v<T>) {
        return vpy::enum_from_py<T>(h, arg);
    } else {
        return member_record_from_py<T>(h, arg);
    }
}

// This mirrors from_py. An empty optional becomes None. A float is widened to double for the
// Python float. A string is built from its data and size, so embedded NUL bytes are kept.
template <typename T>
nb::object to_py(const T& v) {
    if constexpr (is_optional<T>::value) {
        if (!v) return nb::none();
        return to_py(*v);
    } else if constexpr (std::is_same_v<T, bool>) {
        return nb::bool_(v);
    } else if constexpr (std::is_integral_v<T>) {
        return nb::int_(v);
    } else if constexpr (std::is_same_v<T, float>) {
        return nb::float_(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return nb::str(v.data(), v.size());
    } else if constexpr (std::is_enum_v<T>) {
        return vpy::enum_to_py(v);
    } else {
        return member_record_to_py(v);
    }
}

// ---------------------------------------------------------------------------------------------
// Per-class descriptions: Python name, constructor parameters and how they fill the record.

template <typename R>
struct Traits;

// These concepts tell record shapes apart by which members exist: speed_type marks a motion
// record, joint_angles one that starts with joint angles, and via_position a circular one.
template <typename R>
concept MotionRecord = requires(R r) { r.speed_type; };
template <typename R>
concept JointHeadRecord = requires(R r) { r.joint_angles; };
template <typename R>
concept CircularRecord = requires(R r) { r.via_position; };

// T is deduced from the pointer to member, so each field is converted to exactly its declared
// type. arg names the argument in any error note.
template <typename R, typename T>
void fill(T R::*member, R& rec, nb::handle h, const char* arg) {
    rec.*member = from_py<T>(h, arg);
}

// For instructions with a single constructor field. The doc string "Name(field)\n--\n\n" is the
// signature-line form that Python reads as the text signature.
#define VELMORA_SIMPLE_TRAITS(Rec, Field)                                                       \
    template <>                                                                                 \
    struct Traits<Rec> {                                                                        \
        static constexpr const char* name = #Rec;                                               \
        static constexpr const char* doc = #Rec "(" #Field ")\n--\n\n";                         \
        static constexpr std::array<const char*, 1> params = {#Field};                          \
        static void build(Rec& r, std::span<nb::handle> a) { fill(&Rec::Field, r, a[0], #Field); } \
    };

VELMORA_SIMPLE_TRAITS(FrcSetUFrame, frame_number)
VELMORA_SIMPLE_TRAITS(FrcSetUTool, tool_number)
VELMORA_SIMPLE_TRAITS(FrcWaitTime, time)
VELMORA_SIMPLE_TRAITS(FrcSetPayLoad, schedule_number)
VELMORA_SIMPLE_TRAITS(FrcCall, program_name)
#undef VELMORA_SIMPLE_TRAITS

template <>
struct Traits<FrcWaitDIN> {
    static constexpr const char* name = "FrcWaitDIN";
    static constexpr const char* doc = "FrcWaitDIN(port_number, port_value)\n--\n\n";
    static constexpr std::array<const char*, 2> params = {"port_number", "port_value"};
    // a[0] and a[1] follow the order of params.
    static void build(FrcWaitDIN& r, std::span<nb::handle> a) {
        fill(&FrcWaitDIN::port_number, r, a[0], "port_number");
        fill(&FrcWaitDIN::port_value, r, a[1], "port_value");
    }
};

// i walks the bound arguments in the order of the matching params array. Joint-head records take
// joint_angles in place of configuration and position, and circular records add the via pair. So a
// circular record reads a[0]..a[7], a cartesian one a[0]..a[5] and a joint one a[0]..a[4]. The
// span must hold that many handles.
template <typename R>
void build_motion(R& r, std::span<nb::handle> a) {
    std::size_t i = 0;
    if constexpr (JointHeadRecord<R>) {
        fill(&R::joint_angles, r, a[i++], "joint_angles");
    } else {
        fill(&R::configuration, r, a[i++], "configuration");
        fill(&R::position, r, a[i++], "position");
        if constexpr (CircularRecord<R>) {
            fill(&R::via_configuration, r, a[i++], "via_configuration");
            fill(&R::via_position, r, a[i++], "via_position");
        }
    }
    fill(&R::speed_type, r, a[i++], "speed_type");
    fill(&R::speed, r, a[i++], "speed");
    fill(&R::term_type, r, a[i++], "term_type");
    fill(&R::term_value, r, a[i++], "term_value");
}

// The order in these arrays must match build_motion's reads and the signature strings below.
// Otherwise values land in the wrong fields.
constexpr std::array<const char*, 6> kCartesianParams = {"configuration", "position", "speed_type",
                                                         "speed",         "term_type", "term_value"};
constexpr std::array<const char*, 8> kCircularParams = {"configuration", "position", "via_configuration",
                                                        "via_position",  "speed_type", "speed",
                                                        "term_type",     "term_value"};
constexpr std::array<const char*, 5> kJointParams = {"joint_angles", "speed_type", "speed", "term_type",
                                                     "term_value"};

#define VELMORA_MOTION_TRAITS(Rec, Params, Sig)                                        \
    template <>                                                                        \
    struct Traits<Rec> {                                                               \
        static constexpr const char* name = #Rec;                                      \
        static constexpr const char* doc = #Rec Sig "\n--\n\n";                        \
        static constexpr auto params = Params;                                         \
        static void build(Rec& r, std::span<nb::handle> a) { build_motion(r, a); }     \
    };

#define VELMORA_CARTESIAN_SIG "(configuration, position, speed_type, speed, term_type, term_value)"
#define VELMORA_CIRCULAR_SIG \
    "(configuration, position, via_configuration, via_position, speed_type, speed, term_type, term_value)"
#define VELMORA_JOINT_SIG "(joint_angles, speed_type, speed, term_type, term_value)"

VELMORA_MOTION_TRAITS(FrcLinearMotion, kCartesianParams, VELMORA_CARTESIAN_SIG)
VELMORA_MOTION_TRAITS(FrcLinearRelative, kCartesianParams, VELMORA_CARTESIAN_SIG)
VELMORA_MOTION_TRAITS(FrcJointMotion, kCartesianParams, VELMORA_CARTESIAN_SIG)
VELMORA_MOTION_TRAITS(FrcJointRelative, kCartesianParams, VELMORA_CARTESIAN_SIG)
VELMORA_MOTION_TRAITS(FrcCircularMotion, kCircularParams, VELMORA_CIRCULAR_SIG)
VELMORA_MOTION_TRAITS(FrcCircularRelative, kCircularParams, VELMORA_CIRCULAR_SIG)
VELMORA_MOTION_TRAITS(FrcLinearMotionJRep, kJointParams, VELMORA_JOINT_SIG)
VELMORA_MOTION_TRAITS(FrcLinearRelativeJRep, kJointParams, VELMORA_JOINT_SIG)
VELMORA_MOTION_TRAITS(FrcJointMotionJRep, kJointParams, VELMORA_JOINT_SIG)
VELMORA_MOTION_TRAITS(FrcJointRelativeJRep, kJointParams, VELMORA_JOINT_SIG)
#undef VELMORA_MOTION_TRAITS
#undef VELMORA_CARTESIAN_SIG
#undef VELMORA_CIRCULAR_SIG
#undef VELMORA_JOINT_SIG

// ---------------------------------------------------------------------------------------------
// Properties

template <typename R>
using PacketClass = nb::class_<PacketObject<R>>;

// The getter holds a shared borrow while it reads. The setter converts the value before it takes
// the mutable borrow. A failed conversion therefore leaves the record untouched, and the
// conversion, which may call back into Python, runs with no borrow held.
template <typename R, typename T>
void def_field(PacketClass<R>& cls, const char* name, T R::*member) {
    vpy::def_prop_rw(
        cls, name,
        [member](const PacketObject<R>& self) {
            auto borrow = self.flag.borrow();
            return to_py(self.value.*member);
        },
        [member](PacketObject<R>& self, nb::handle value) {
            T converted = from_py<T>(value, nullptr);
            auto borrow = self.flag.borrow_mut();
            self.value.*member = std::move(converted);
        });
}

// True or False; a NumPy boolean scalar counts as a bool too.
bool flag_from_py(nb::handle value) { return vpy::to_flag(value, "on"); }

// A bool property over an OnFlag; its setter's value is named `on` in error notes.
template <typename R>
void def_flag(PacketClass<R>& cls, const char* name, bool R::*member) {
    // Builds the getter, setter and deleter as separate functions and installs a
    // builtins.property, so the setter's argument can carry the name `on`. None is let through to
    // flag_from_py, which decides whether to accept it. The deleter makes `del` raise
    // AttributeError.
    nb::object fget = nb::cpp_function(
        [member](const PacketObject<R>& self) {
            auto borrow = self.flag.borrow();
            return self.value.*member;
        },
        nb::is_method());
    nb::object fset = nb::cpp_function(
        [member](PacketObject<R>& self, nb::handle value) {
            bool on = flag_from_py(value);
            vpy::with_note("on", [&] {
                auto borrow = self.flag.borrow_mut();
                self.value.*member = on;
            });
        },
        nb::is_method(), nb::arg("on").none());
    nb::object fdel = nb::cpp_function(
        [](nb::handle) { vpy::raise(PyExc_AttributeError, "property has no deleter"); }, nb::is_method());
    nb::setattr(cls, name, nb::module_::import_("builtins").attr("property")(fget, fset, fdel));
}

// The if constexpr chain picks each record's fields at compile time. Motion records also expose
// accel_override and lcb, plus coord and alim/alim_reg only where those members exist. These extra
// fields are not constructor parameters, so they keep the default set by `R rec;` until they are
// assigned.
template <typename R>
void def_properties(PacketClass<R>& cls) {
    if constexpr (std::is_same_v<R, FrcWaitDIN>) {
        def_field(cls, "port_number", &R::port_number);
        def_field(cls, "port_value", &R::port_value);
    } else if constexpr (std::is_same_v<R, FrcSetUFrame>) {
        def_field(cls, "frame_number", &R::frame_number);
    } else if constexpr (std::is_same_v<R, FrcSetUTool>) {
        def_field(cls, "tool_number", &R::tool_number);
    } else if constexpr (std::is_same_v<R, FrcWaitTime>) {
        def_field(cls, "time", &R::time);
    } else if constexpr (std::is_same_v<R, FrcSetPayLoad>) {
        def_field(cls, "schedule_number", &R::schedule_number);
    } else if constexpr (std::is_same_v<R, FrcCall>) {
        def_field(cls, "program_name", &R::program_name);
    } else {
        if constexpr (JointHeadRecord<R>) {
            def_field(cls, "joint_angles", &R::joint_angles);
        } else {
            def_field(cls, "configuration", &R::configuration);
            def_field(cls, "position", &R::position);
            if constexpr (CircularRecord<R>) {
                def_field(cls, "via_configuration", &R::via_configuration);
                def_field(cls, "via_position", &R::via_position);
            }
        }
        def_field(cls, "speed_type", &R::speed_type);
        def_field(cls, "speed", &R::speed);
        def_field(cls, "term_type", &R::term_type);
        def_field(cls, "term_value", &R::term_value);
        def_field(cls, "accel_override", &R::accel_override);
        def_field(cls, "lcb", &R::lcb);
        if constexpr (requires(R r) { r.coord; }) def_field(cls, "coord", &R::coord);
        if constexpr (requires(R r) { r.alim; }) {
            def_field(cls, "alim", &R::alim);
            def_field(cls, "alim_reg", &R::alim_reg);
        }
        def_flag(cls, "no_blend", &R::no_blend);
        // wrist_joint / mrot are flags only where the record holds them as bools; the optional
        // OnOff forms have no property.
        if constexpr (requires(R r) { { r.wrist_joint } -> std::same_as<bool&>; })
            def_flag(cls, "wrist_joint", &R::wrist_joint);
        if constexpr (requires(R r) { { r.mrot } -> std::same_as<bool&>; }) def_flag(cls, "mrot", &R::mrot);
    }
}

// ---------------------------------------------------------------------------------------------
// Pairs: request index I, its response class.

template <std::size_t I>
using RequestAt = std::variant_alternative_t<I, Instruction>;
template <std::size_t I>
using ResponseAt = std::variant_alternative_t<I, InstructionResponse>;

// For example, "FrcCall" gives "FrcCallResponse".
template <std::size_t I>
std::string response_name() {
    return std::string(Traits<RequestAt<I>>::name) + "Response";
}

// Registers the request class for variant index I. Its __init__ requires every parameter in
// Tr::params, by position or keyword, and reports binding errors under the name "X.__new__". It
// builds the record in order and constructs the box in place.
template <std::size_t I>
void define_request(nb::module_& m) {
    using R = RequestAt<I>;
    using Tr = Traits<R>;
    vpy::all_append(m, Tr::name);
    PacketClass<R> cls(m, Tr::name, Tr::doc, nb::is_final());
    cls.def("__init__", [](PacketObject<R>* self, nb::args args, nb::kwargs kwargs) {
        std::vector<vpy::Param> params;
        for (const char* p : Tr::params) params.push_back(vpy::required(p));
        auto bound = vpy::bind_args(std::string(Tr::name) + ".__new__", params, args, kwargs);
        R rec;
        Tr::build(rec, std::span<nb::handle>(bound));
        // Only this record clamps term_value into 1..100. A value of 150 becomes 100, and 0
        // becomes 1.
        if constexpr (std::is_same_v<R, FrcLinearRelativeJRep>) {
            if (rec.term_value < 1) rec.term_value = 1;
            if (rec.term_value > 100) rec.term_value = 100;
        }
        // nanobind hands __init__ uninitialized storage, so the box is constructed in place with
        // placement new.
        new (self) PacketObject<R>(std::move(rec));
    });
    def_properties<R>(cls);
    cls.def("__str__", [](const PacketObject<R>& self) {
        Instruction copy(std::in_place_index<I>, self.copy());
        return pretty(copy);
    });
    cls.def(
        "into_send_packet",
        [](const PacketObject<R>& self) {
            Instruction copy(std::in_place_index<I>, self.copy());
            return rmi::send_packet_into_py(rmi::SendPacket(std::in_place_type<Instruction>, std::move(copy)));
        },
        nb::sig("def into_send_packet(self)"));
    cls.def_static(
        "from_send_packet",
        [](nb::handle packet) {
            // The packet is accepted only if it holds an Instruction at index I. Any other packet,
            // including another instruction, raises ValueError. The record is moved out because
            // value is a local.
            rmi::SendPacket value = rmi::send_packet_from_py(packet, "packet");
            auto* instr = std::get_if<Instruction>(&value);
            if (instr == nullptr || instr->index() != I) vpy::raise(PyExc_ValueError, "Packet type mismatch");
            return new_packet_object(std::move(std::get<I>(*instr)));
        },
        nb::arg("packet").none(), nb::sig("def from_send_packet(packet)"));
    // Returns a new reference to the response class paired with index I.
    cls.def_static(
        "counterpart_typeinfo", [] { return nb::borrow(nb::type<PacketObject<ResponseAt<I>>>()); },
        nb::sig("def counterpart_typeinfo()"));
}

template <std::size_t I>
void define_response(nb::module_& m) {
    using R = ResponseAt<I>;
    // The static keeps the name string alive for the whole program, one per instantiation, because
    // only c_str() pointers are passed on.
    static const std::string name = response_name<I>();
    vpy::all_append(m, name.c_str());
    PacketClass<R> cls(m, name.c_str(), "", nb::is_final());
    vpy::def_prop_rw(
        cls, "error_id",
        [](const PacketObject<R>& self) {
            auto borrow = self.flag.borrow();
            return self.value.error_id;
        },
        [](PacketObject<R>& self, nb::handle value) {
            // The value is converted as uint32 before the mutable borrow is taken, as in
            // def_field.
            auto v = vpy::to_int<std::uint32_t>(value, nullptr);
            auto borrow = self.flag.borrow_mut();
            self.value.error_id = v;
        });
    vpy::def_prop_rw(
        cls, "sequence_id",
        [](const PacketObject<R>& self) {
            auto borrow = self.flag.borrow();
            return self.value.sequence_id;
        },
        [](PacketObject<R>& self, nb::handle value) {
            auto v = vpy::to_int<std::uint32_t>(value, nullptr);
            auto borrow = self.flag.borrow_mut();
            self.value.sequence_id = v;
        });
    cls.def("__str__", [](const PacketObject<R>& self) {
        InstructionResponse copy(std::in_place_index<I>, self.copy());
        return pretty(copy);
    });
    cls.def(
        "into_response_packet",
        [](const PacketObject<R>& self) {
            InstructionResponse copy(std::in_place_index<I>, self.copy());
            return rmi::response_packet_into_py(
                rmi::ResponsePacket(std::in_place_type<InstructionResponse>, std::move(copy)));
        },
        nb::sig("def into_response_packet(self)"));
    cls.def_static(
        "from_response_packet",
        [](nb::handle packet) {
            // Same check as from_send_packet, but the record is copied out of value rather than
            // moved.
            rmi::ResponsePacket value = rmi::response_packet_from_py(packet, "packet");
            auto* resp = std::get_if<InstructionResponse>(&value);
            if (resp == nullptr || resp->index() != I) vpy::raise(PyExc_ValueError, "Packet type mismatch");
            return new_packet_object(std::get<I>(*resp));
        },
        nb::arg("packet").none(), nb::sig("def from_response_packet(packet)"));
    // Returns the request class paired with index I.
    cls.def_static(
        "counterpart_typeinfo", [] { return nb::borrow(nb::type<PacketObject<RequestAt<I>>>()); },
        nb::sig("def counterpart_typeinfo()"));
}

// ---------------------------------------------------------------------------------------------
// Sum types

template <typename S, template <std::size_t> class At, std::size_t I>
vpy::SumVariant<S> sum_variant() {
    using R = At<I>;
    // Every variant is named after the request at I, even in InstructionResponse. Converting from
    // Python copies the record out of the object and labels errors "_0". Converting to Python
    // wraps a copy in a new object.
    return vpy::SumVariant<S>{
        Traits<RequestAt<I>>::name,
        [] { return nb::handle(nb::type<PacketObject<R>>()); },
        [](nb::handle h) { return vpy::with_note("_0", [&] { return S(std::in_place_index<I>, copy_record<R>(h)); }); },
        [](const S& value) { return new_packet_object<R>(std::get<I>(value)); },
    };
}

// Builds one variant per index from 0 to kInstructionCount-1, so the variants follow the variant
// order of S.
template <typename S, template <std::size_t> class At, std::size_t... Is>
std::vector<vpy::SumVariant<S>> sum_variants(std::index_sequence<Is...>) {
    return {sum_variant<S, At, Is>()...};
}

// Group order in the module: requests in reverse alphabetical order, each followed by its response.
constexpr std::array<std::size_t, kInstructionCount> kRegistrationOrder = {
    3,   // FrcWaitTime
    0,   // FrcWaitDIN
    2,   // FrcSetUTool
    1,   // FrcSetUFrame
    4,   // FrcSetPayLoad
    8,   // FrcLinearRelativeJRep
    7,   // FrcLinearRelative
    15,  // FrcLinearMotionJRep
    6,   // FrcLinearMotion
    14,  // FrcJointRelativeJRep
    10,  // FrcJointRelative
    13,  // FrcJointMotionJRep
    9,   // FrcJointMotion
    12,  // FrcCircularRelative
    11,  // FrcCircularMotion
    5,   // FrcCall
};

// The fold compares the runtime index against each compile-time Is. Only the match runs, calling
// define_request and then define_response. For example, index 3 registers FrcWaitTime and then its
// response. An index of kInstructionCount or more matches nothing and registers nothing.
template <std::size_t... Is>
void define_pair(nb::module_& m, std::size_t index, std::index_sequence<Is...>) {
    ((index == Is ? (define_request<Is>(m), define_response<Is>(m), 0) : 0), ...);
}

}  // namespace

void register_instruction_classes(nb::module_& m) {
    // Walks kRegistrationOrder, so classes are created, and their names passed to all_append, in
    // that group order.
    for (std::size_t index : kRegistrationOrder) define_pair(m, index, std::make_index_sequence<kInstructionCount>{});
}

void register_instruction_sum_types(nb::module_& m) {
    // Registers the two sum types with read-only properties computed from the boxed variant value:
    // packet_name on both, and sequence_id and error_id on the response type.
    vpy::all_append(m, "Instruction");
    auto instruction = vpy::def_sum_type<Instruction>(
        m, "Instruction", sum_variants<Instruction, RequestAt>(std::make_index_sequence<kInstructionCount>{}));
    instruction.def_prop_ro("packet_name", [](const vpy::SumBox<Instruction>& self) {
        return packet_name(self.value);
    });

    vpy::all_append(m, "InstructionResponse");
    auto response = vpy::def_sum_type<InstructionResponse>(
        m, "InstructionResponse",
        sum_variants<InstructionResponse, ResponseAt>(std::make_index_sequence<kInstructionCount>{}));
    response.def_prop_ro("packet_name", [](const vpy::SumBox<InstructionResponse>& self) {
        return packet_name(self.value);
    });
    response.def_prop_ro("sequence_id", [](const vpy::SumBox<InstructionResponse>& self) {
        return sequence_id(self.value);
    });
    response.def_prop_ro("error_id", [](const vpy::SumBox<InstructionResponse>& self) {
        return error_id(self.value);
    });
}

}  // namespace velmora::rmi::proto
