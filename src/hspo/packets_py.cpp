// The HSPO packet classes (packets_py.hpp): read-only properties generated from each packet's
// field table, str() as the one-line field listing, JointAnglesPacket.joints. Instances come only
// from channels; Python cannot construct them.
#include "hspo/packets_py.hpp"

#include <nanobind/stl/string.h>

#include <type_traits>

#include "hspo/clock.hpp"
#include "joints_py.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/property_types.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::hspo::py {

namespace {

// Turns packet fields into Python values: float widens to a Python float, integers become int, and
// any other field type is read as a sequence of floats and returned as a new list.
template <typename M>
nb::object value_to_py(const M& v) {
    if constexpr (std::is_same_v<M, float>) {
        return nb::float_(static_cast<double>(v));
    } else if constexpr (std::is_integral_v<M>) {
        return nb::int_(v);
    } else {
        nb::list out;
        for (float f : v) out.append(nb::float_(static_cast<double>(f)));
        return out;
    }
}

// Builds one final Python class per packet type, named from its layout and added to __all__; rows
// not marked Show::Property get no property.
template <typename P>
nb::class_<vpy::Boxed<P>> def_packet(nb::module_& m, const char* doc) {
    using B = vpy::Boxed<P>;
    const char* name = proto::Layout<P>::name;
    vpy::all_append(m, name);
    nb::class_<B> cls(m, name, doc, nb::is_final());
    proto::for_each_field<P>([&](const auto& row) {
        if (row.show != proto::Show::Property) return;
        auto member = row.member;
        // Each getter copies the boxed packet and reads the captured member pointer from that
        // copy.
        cls.def_prop_ro(row.name, [member](const B& self) { return value_to_py(self.copy().*member); });
        vpy::note_property<std::decay_t<decltype(std::declval<P>().*member)>>(cls, row.name, false);
    });
    cls.def("__str__", [](const B& self) { return proto::to_text(self.copy()); });
    // The class is returned so the caller can add methods, as JointAnglesPacket's joints below.
    return cls;
}

constexpr const char* kJointsDoc =
    "Returns the joint angles converted from the internal FANUC radian format to the specified format and "
    "template.";

}  // namespace

void register_packet_classes(nb::module_& m) {
    def_packet<proto::TcpCartesianPositionPacket>(
        m, "A packet from a FANUC controller containing the TCP (Tool Center Point) cartesian position.");
    auto joints_cls = def_packet<proto::JointAnglesPacket>(
        m, "A packet from a FANUC controller containing joint angle values.");
    joints_cls.def(
        "joints",
        [](const vpy::Boxed<proto::JointAnglesPacket>& self, nb::handle format, nb::handle tmpl) {
            // Format and template are converted first, so bad arguments raise before any angle is
            // computed.
            auto f = joints::py::format_from_py(format, "format");
            const auto& t = joints::py::template_from_py(tmpl, "template");
            auto values = proto::joints_in(self.copy(), f, t);
            nb::list out;
            for (float v : values) out.append(nb::float_(static_cast<double>(v)));
            return out;
        },
        nb::arg("format").none(), nb::arg("template").none(), nb::sig("def joints(self, format, template)"),
        kJointsDoc);
    def_packet<proto::VariablesPacket>(
        m, "A packet from a FANUC controller containing up to 10 user-configured variable values.");
}

nb::object packet_to_py(const proto::Packet& p) {
    // Boxes whichever packet alternative the variant holds, giving an instance of that type's
    // class.
    return std::visit([](const auto& v) { return vpy::boxed_new(v); }, p);
}

bool is_packet_of_kind(nb::handle h, std::size_t kind) {
    // Kind 0 is the TCP cartesian packet, 1 the joint angles, and every other value the variables
    // packet.
    switch (kind) {
        case 0: return nb::isinstance<vpy::Boxed<proto::TcpCartesianPositionPacket>>(h);
        case 1: return nb::isinstance<vpy::Boxed<proto::JointAnglesPacket>>(h);
        default: return nb::isinstance<vpy::Boxed<proto::VariablesPacket>>(h);
    }
}

std::pair<std::uint32_t, std::uint32_t> index_and_clock(nb::handle h, std::size_t kind) {
    // The tag is a default-constructed packet used only for its type. The cast to that box throws
    // when h holds another class, so kind must match the object.
    auto of = [&](auto tag) {
        using P = decltype(tag);
        P p = nb::cast<vpy::Boxed<P>&>(h).copy();
        return std::pair{p.index, p.clock};
    };
    switch (kind) {
        case 0: return of(proto::TcpCartesianPositionPacket{});
        case 1: return of(proto::JointAnglesPacket{});
        default: return of(proto::VariablesPacket{});
    }
}

void register_packets_internal(nb::module_ internal) {
    // Test hook: decodes raw bytes into a packet object, or None when proto::decode rejects them.
    internal.def("hspo_decode", [](nb::bytes data) -> nb::object {
        auto p = proto::decode(static_cast<const std::uint8_t*>(data.data()), data.size());
        if (!p) return nb::none();
        return packet_to_py(*p);
    });
    // Exposes StreamClock itself so tests can drive accept and read back its learned state.
    nb::class_<StreamClock>(internal, "HspoStreamClock")
        .def(nb::init<>())
        .def("accept", &StreamClock::accept)
        .def("system_time_of",
             [](const StreamClock& c, std::uint32_t index, std::uint32_t clock) -> nb::object {
                 auto t = c.system_time_of(index, clock);
                 if (!t) return nb::none();
                 return nb::int_(*t);
             })
        .def("snapshot", [](const StreamClock& c) {
            auto s = c.snapshot();
            nb::dict d;
            d["clock_offset"] = s.clock_offset;
            d["stale_count"] = s.stale_count;
            // A modulus or tick rate not yet learned appears as None.
            d["modulus"] = s.modulus ? nb::object(nb::int_(*s.modulus)) : nb::none();
            d["ticks_per_index"] = s.ticks_per_index ? nb::object(nb::int_(*s.ticks_per_index)) : nb::none();
            d["window_len"] = s.window_len;
            return d;
        });
}

}  // namespace velmora::hspo::py
