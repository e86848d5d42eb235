// Python functions of the HSPO broker (twin of hspo/broker.hpp).
#pragma once

#include <nanobind/nanobind.h>

namespace velmora::hspo::py {

namespace nb = nanobind;

// Adds initialize_broker, destroy_broker and has_broker_errored to `m`, in that order.
void register_broker_functions(nb::module_& m);
// Internal entry point for tests and benchmarks: hspo_broker_stats().
void register_broker_internal(nb::module_ internal);

}  // namespace velmora::hspo::py
