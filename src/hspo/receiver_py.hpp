// Python classes HspoReceiver and HspoChannel (twin of hspo/receiver.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::hspo::py {

namespace nb = nanobind;

// Adds HspoReceiver, then HspoChannel, to `m`.
void register_receiver_classes(nb::module_& m);

}  // namespace velmora::hspo::py
