// Members of the `hspo` submodule, in this order: HspoReceiver, HspoChannel, initialize_broker,
// destroy_broker, has_broker_errored, TcpCartesianPositionPacket, JointAnglesPacket,
// VariablesPacket, then the exception classes HspoError and NetworkError.
#include "hspo/broker_py.hpp"
#include "hspo/errors_py.hpp"
#include "hspo/packets_py.hpp"
#include "hspo/receiver_py.hpp"
#include "py/module.hpp"
#include "submodules.hpp"

namespace velmora {

void register_hspo(nanobind::module_& m) {
    hspo::py::register_receiver_classes(m);
    hspo::py::register_broker_functions(m);
    hspo::py::register_packet_classes(m);
    hspo::py::register_exceptions(m);
    hspo::py::register_packets_internal(vpy::internal_module());
    hspo::py::register_broker_internal(vpy::internal_module());
}

}  // namespace velmora
