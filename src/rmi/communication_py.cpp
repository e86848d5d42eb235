/*
 * Registers the Python classes for the connection packets: the FrcConnect and FrcDisconnect
 * requests, their replies, the FrcTerminate and FrcSystemFault replies that answer no request, and
 * the sum types Communication and CommunicationResponse. Requests have no fields, so their
 * conversions build a fresh value and wrap it as a SendPacket. Replies convert to and from a
 * ResponsePacket through wrap. Each request and its reply point at each other through
 * counterpart_typeinfo. The sum types cast through the classes registered before them, so
 * register_communication_classes defines the classes first and the sum types last.
 */
#include "rmi/communication_py.hpp"

#include <nanobind/stl/string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/property_types.hpp"
#include "py/sum_type.hpp"
#include "rmi/packet.hpp"
#include "rmi/packet_py.hpp"
#include "rmi/proto/communication.hpp"

namespace velmora::rmi::proto {

namespace nb = nanobind;

namespace {

// Both from_* methods share this, so every wrong packet kind raises the same ValueError text.
[[noreturn]] void packet_type_mismatch() { vpy::raise(PyExc_ValueError, "Packet type mismatch"); }

// A request class: constructor "()", into_send_packet, from_send_packet, counterpart_typeinfo.
template <typename Req, typename Resp>
void add_request(nb::module_& m, const char* name) {
    vpy::all_append(m, name);
    nb::class_<Req> cls(m, name, nb::is_final());
    cls.def(nb::init<>());
    // A request has no fields, so the packet is built from a new Req and self is ignored.
    cls.def(
        "into_send_packet",
        [](const Req&) { return send_packet_into_py(SendPacket(std::in_place_type<Communication>, Communication{Req{}})); },
        nb::sig("def into_send_packet(self)"));
    cls.def_static(
        "from_send_packet",
        [](nb::handle packet) {
            SendPacket value = send_packet_from_py(packet, "packet");
            // Only a Communication packet that holds exactly Req passes. A Command, an Instruction
            // or the other communication request reaches the mismatch; for example,
            // FrcDisconnect's packet given to FrcConnect.from_send_packet raises ValueError.
            if (const auto* c = std::get_if<Communication>(&value); c && std::holds_alternative<Req>(*c)) return Req{};
            packet_type_mismatch();
        },
        nb::arg("packet").none(), nb::sig("def from_send_packet(packet)"));
    // The type is looked up when the method is called, not when it is defined, so it finds a reply
    // class registered later in register_communication_classes.
    cls.def_static("counterpart_typeinfo", []() { return nb::borrow(nb::type<Resp>()); },
                   nb::sig("def counterpart_typeinfo()"));
    // The nb::sig strings carry no types; these notes attach the Python type names for each
    // conversion's parameter and return.
    vpy::note_signature(cls, "into_send_packet", "return", "SendPacket");
    vpy::note_signature(cls, "from_send_packet", "packet", "SendPacket");
    vpy::note_signature(cls, "from_send_packet", "return", &vpy::class_text<Req>);
    vpy::note_signature(cls, "counterpart_typeinfo", "return", &vpy::class_type_text<Resp>);
    // Any instance prints the same text, because the packet is built from a new Req.
    cls.def("__str__", [](const Req&) { return pretty(SendPacket(std::in_place_type<Communication>, Communication{Req{}})); });
}

// Puts a reply into the CommunicationResponse alternative of ResponsePacket, the form that
// response_packet_into_py and pretty take.
ResponsePacket wrap(const CommunicationResponse& r) {
    return ResponsePacket(std::in_place_type<CommunicationResponse>, r);
}

// Methods every reply class has: __str__; for answers to a request also into_response_packet,
// from_response_packet and counterpart_typeinfo.
template <typename Resp, typename Req>
void add_answer_methods(nb::class_<Resp>& cls) {
    cls.def(
        "into_response_packet", [](const Resp& self) { return response_packet_into_py(wrap(CommunicationResponse{self})); },
        nb::sig("def into_response_packet(self)"));
    cls.def_static(
        "from_response_packet",
        [](nb::handle packet) -> Resp {
            ResponsePacket value = response_packet_from_py(packet, "packet");
            // Two levels must match: the packet must hold a CommunicationResponse, and that must
            // hold Resp. The stored reply is returned by value.
            if (const auto* c = std::get_if<CommunicationResponse>(&value))
                if (const auto* r = std::get_if<Resp>(c)) return *r;
            packet_type_mismatch();
        },
        nb::arg("packet").none(), nb::sig("def from_response_packet(packet)"));
    cls.def_static("counterpart_typeinfo", []() { return nb::borrow(nb::type<Req>()); },
                   nb::sig("def counterpart_typeinfo()"));
    vpy::note_signature(cls, "into_response_packet", "return", "ResponsePacket");
    vpy::note_signature(cls, "from_response_packet", "packet", "ResponsePacket");
    vpy::note_signature(cls, "from_response_packet", "return", &vpy::class_text<Resp>);
    vpy::note_signature(cls, "counterpart_typeinfo", "return", &vpy::class_type_text<Req>);
}

// __str__, the reply's JSON; __repr__, "Name(field=value, ...)" with the properties `fields`.
template <typename Resp>
void add_str(nb::class_<Resp>& cls, std::initializer_list<const char*> fields) {
    cls.def("__str__", [](const Resp& self) { return pretty(wrap(CommunicationResponse{self})); });
    // The names are copied into a vector owned by the lambda, because the initializer_list's array
    // ends with this call.
    std::vector<const char*> names(fields);
    cls.def("__repr__", [names](nb::handle self) {
        // The class name comes from the object's runtime type, and each value comes from the
        // Python property's repr. For example, a disconnect reply with error_id 0 gives
        // "FrcDisconnectResponse(error_id=0)", and an empty list gives "FrcTerminateResponse()".
        std::string out = nb::cast<std::string>(self.type().attr("__name__")) + "(";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            out += std::string(names[i]) + "=" + nb::cast<std::string>(nb::repr(self.attr(names[i])));
        }
        return out + ")";
    });
}

// A sum-type entry for alternative T of S, in this order: its name, the Python class, a cast from
// a Python object into S, and a cast of the T held in S back to Python.
template <typename S, typename T>
vpy::SumVariant<S> plain_variant(const char* name) {
    return {name, [] { return nb::handle(nb::type<T>()); },
            [](nb::handle h) { return S{nb::cast<const T&>(h)}; },
            [](const S& s) { return nb::cast(std::get<T>(s)); }};
}

}  // namespace

// This only works once FrcConnectResponse is registered.
nb::object connect_response_to_py(const FrcConnectResponse& r) { return nb::cast(r); }

void register_communication_classes(nb::module_& m) {
    add_request<FrcConnect, FrcConnectResponse>(m, "FrcConnect");

    vpy::all_append(m, "FrcConnectResponse");
    // This reply has no Python constructor, so Python code gets one from connect or from
    // from_response_packet.
    nb::class_<FrcConnectResponse> connect_resp(m, "FrcConnectResponse", nb::is_final());
    connect_resp.def_prop_ro("error_id", [](const FrcConnectResponse& r) { return r.error_id; });
    connect_resp.def_prop_ro("port_number", [](const FrcConnectResponse& r) { return r.port_number; });
    connect_resp.def_prop_ro("major_version", [](const FrcConnectResponse& r) { return r.major_version; });
    connect_resp.def_prop_ro("minor_version", [](const FrcConnectResponse& r) { return r.minor_version; });
    add_answer_methods<FrcConnectResponse, FrcConnect>(connect_resp);
    add_str(connect_resp, {"error_id", "port_number", "major_version", "minor_version"});

    add_request<FrcDisconnect, FrcDisconnectResponse>(m, "FrcDisconnect");

    vpy::all_append(m, "FrcDisconnectResponse");
    nb::class_<FrcDisconnectResponse> disconnect_resp(m, "FrcDisconnectResponse", nb::is_final());
    disconnect_resp.def_prop_ro("error_id", [](const FrcDisconnectResponse& r) { return r.error_id; });
    add_answer_methods<FrcDisconnectResponse, FrcDisconnect>(disconnect_resp);
    add_str(disconnect_resp, {"error_id"});

    vpy::all_append(m, "FrcTerminateResponse");
    nb::class_<FrcTerminateResponse> terminate(m, "FrcTerminateResponse", nb::is_final());
    // FrcTerminateResponse gets an empty constructor and no answer methods, since no request names
    // it as its reply.
    terminate.def(nb::init<>());
    add_str(terminate, {});

    vpy::all_append(m, "FrcSystemFaultResponse");
    // The fault reply is not an answer either: it has only its sequence_id property and its string
    // forms.
    nb::class_<FrcSystemFaultResponse> fault(m, "FrcSystemFaultResponse", nb::is_final());
    fault.def_prop_ro("sequence_id", [](const FrcSystemFaultResponse& r) { return r.sequence_id; });
    add_str(fault, {"sequence_id"});

    vpy::all_append(m, "Communication");
    // The request sum holds only the two requests. The variant names are the packet names without
    // "Response"; for example, the reply sum lists the terminate reply as "FrcTerminate".
    auto comm = vpy::def_sum_type<Communication>(m, "Communication",
                                                 {plain_variant<Communication, FrcConnect>("FrcConnect"),
                                                  plain_variant<Communication, FrcDisconnect>("FrcDisconnect")});
    comm.def_prop_ro("packet_name", [](const vpy::SumBox<Communication>& self) { return packet_name(self.value); });

    vpy::all_append(m, "CommunicationResponse");
    auto resp = vpy::def_sum_type<CommunicationResponse>(
        m, "CommunicationResponse",
        {plain_variant<CommunicationResponse, FrcConnectResponse>("FrcConnect"),
         plain_variant<CommunicationResponse, FrcDisconnectResponse>("FrcDisconnect"),
         plain_variant<CommunicationResponse, FrcTerminateResponse>("FrcTerminate"),
         plain_variant<CommunicationResponse, FrcSystemFaultResponse>("FrcSystemFault")});
    resp.def_prop_ro("packet_name",
                     [](const vpy::SumBox<CommunicationResponse>& self) { return packet_name(self.value); });
    // This error_id is defined on the sum box for every reply variant, including the terminate and
    // fault replies, whose own classes show no error_id property.
    resp.def_prop_ro("error_id", [](const vpy::SumBox<CommunicationResponse>& self) { return error_id(self.value); });
}

}  // namespace velmora::rmi::proto
