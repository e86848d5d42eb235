// The stmo submodule: its classes in table order, and the Stream Motion test entry points on
// _velmora_core._internal.
#include "py/module.hpp"
#include "stmo/driver_py.hpp"
#include "stmo/stmo_py.hpp"
#include "submodules.hpp"

namespace velmora {

void register_stmo(nanobind::module_& m) {
    using namespace stmo::py;
    register_pose_data(m);
    register_motion_command_packet(m);
    register_io_type(m);
    register_status_bitfield(m);
    register_robot_status_packet(m);
    register_command_position_response_packet(m);
    register_axis_motion_constraint(m);
    register_joint_movement_limit(m);
    register_joint_movement_limits(m);
    register_stmo_stats(m);
    stmo::register_driver(m);
    // The generated moves' names come after the driver's, and StmoHandle stays last.
    register_move_outcome(m);
    register_move_handle(m);
    register_check_batch(m);
    register_stmo_handle(m);
    register_exceptions(m);
    register_stream_end_errors(m);
    nanobind::module_ internal = vpy::internal_module();
    register_internal(internal);
}

}  // namespace velmora
