// Python classes of the connection packets.
#pragma once

#include <nanobind/nanobind.h>

#include "rmi/proto/communication.hpp"

namespace velmora::rmi::proto {

// FrcConnect, FrcConnectResponse, FrcDisconnect, FrcDisconnectResponse, FrcTerminateResponse,
// FrcSystemFaultResponse, Communication, CommunicationResponse, in this order.
void register_communication_classes(nanobind::module_& rmi);

// A new FrcConnectResponse object (the result of RmiDriver.connect).
nanobind::object connect_response_to_py(const FrcConnectResponse& r);

}  // namespace velmora::rmi::proto
