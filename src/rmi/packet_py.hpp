// Python classes of the RMI envelopes (SendPacket, ResponsePacket, NeverPacket), SoftwareOptions,
// and the conversions between envelope values and Python objects.
#pragma once

#include <nanobind/nanobind.h>

#include "rmi/packet.hpp"

namespace velmora::rmi {

// A new object of the variant class matching the value (SendPacket.Command, ...).
nanobind::object send_packet_into_py(SendPacket value);
nanobind::object response_packet_into_py(ResponsePacket value);

// A copy of the envelope held by an instance of SendPacket / ResponsePacket; anything else raises
// TypeError "'{}' object is not an instance of 'SendPacket'" (with the note for `arg` if given).
SendPacket send_packet_from_py(nanobind::handle h, const char* arg);
ResponsePacket response_packet_from_py(nanobind::handle h, const char* arg);

// Packet classes whose objects cross to and from the envelopes directly, without the Python-level
// round trip through into_send_packet / from_response_packet and an envelope object; filled as the
// packet classes are defined. Lookups are by exact class (packet classes are final).
struct RequestClass {
    SendPacket (*to_packet)(nanobind::handle object);  // object: an instance of the class
    nanobind::handle (*counterpart)();                  // the response class
};
using ResponseMaker = nanobind::object (*)(const ResponsePacket& packet);  // ValueError on a mismatch
void add_request_class(nanobind::handle cls, RequestClass entry);
void add_response_class(nanobind::handle cls, ResponseMaker make);
const RequestClass* find_request_class(nanobind::handle cls);
ResponseMaker find_response_class(nanobind::handle cls);

// The SoftwareOptions member of a Python object (TypeError naming SoftwareOptions otherwise).
SoftwareOptions software_option_from_py(nanobind::handle h, const char* arg);
nanobind::object software_option_to_py(SoftwareOptions o);

// SendPacket, ResponsePacket, SoftwareOptions, in this order; also the internal entry points of
// the RMI value layer on `_velmora_core._internal`.
void register_envelope_classes(nanobind::module_& rmi);

}  // namespace velmora::rmi
