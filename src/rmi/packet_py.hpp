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

// The SoftwareOptions member of a Python object (TypeError naming SoftwareOptions otherwise).
SoftwareOptions software_option_from_py(nanobind::handle h, const char* arg);
nanobind::object software_option_to_py(SoftwareOptions o);

// SendPacket, ResponsePacket, SoftwareOptions, in this order; also the internal entry points of
// the RMI value layer on `_velmora_core._internal`.
void register_envelope_classes(nanobind::module_& rmi);

}  // namespace velmora::rmi
