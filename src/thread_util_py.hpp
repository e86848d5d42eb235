#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>

#include "kit/thread_util.hpp"

namespace velmora::thread_util::py {

namespace nb = nanobind;

void register_thread_config(nb::module_& m);
void register_internal(nb::module_& internal);
// Once per process: at the end of interpreter finalization, threads registered with
// ThreadHandle::stop_at_exit are stopped (up to kExitStopBound for all of them).
void register_exit_stops();
inline constexpr std::chrono::seconds kExitStopBound{1};

// None, or a copy of a ThreadConfig argument (TypeError with the note for `arg` otherwise).
std::optional<ThreadConfig> optional_config_from_py(nb::handle h, const char* arg);

}  // namespace velmora::thread_util::py
