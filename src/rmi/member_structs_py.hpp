// Python classes of the RMI member records and enumerations (rmi/proto/member_structs.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::rmi {

// Adds OnOff, ApplicationType, FrameData, Configuration, Position, JointAngles, LcbType, PortType,
// LocalConditionBlock, OffsetRegisterNumbers, TermType, SpeedType, PalletizingMode to `m`, in this
// order, each name appended to __all__ first.
void register_member_classes(nanobind::module_& m);

}  // namespace velmora::rmi
