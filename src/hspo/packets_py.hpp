// Python classes of the HSPO packets (TcpCartesianPositionPacket, JointAnglesPacket,
// VariablesPacket) and the conversions the channels use; twin of hspo/proto/packets.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include "hspo/proto/packets.hpp"

namespace velmora::hspo::py {

namespace nb = nanobind;

// Adds the three packet classes to `m` (and its __all__) in wire-type order.
void register_packet_classes(nb::module_& m);
// Internal entry points for tests: hspo_decode and HspoStreamClock.
void register_packets_internal(nb::module_ internal);

// A new Python object of the packet's class.
nb::object packet_to_py(const proto::Packet& p);
// True when `h` is an instance of the packet class of stream `kind` (0, 1, 2).
bool is_packet_of_kind(nb::handle h, std::size_t kind);
// The index and clock of a packet object of stream `kind` (checked with is_packet_of_kind).
std::pair<std::uint32_t, std::uint32_t> index_and_clock(nb::handle h, std::size_t kind);

}  // namespace velmora::hspo::py
