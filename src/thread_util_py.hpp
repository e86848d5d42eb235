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
// In a process that multiprocessing started, the same stop also when the process ends by its
// target returning, calling sys.exit or raising: such a process ends through os._exit, without
// the interpreter's own end. Called with the interpreter lock held before a thread that
// stop_at_exit registers is started; does its work once per process.
void stop_streams_when_multiprocessing_child_ends();

// None, or a copy of a ThreadConfig argument (TypeError with the note for `arg` otherwise).
std::optional<ThreadConfig> optional_config_from_py(nb::handle h, const char* arg);

}  // namespace velmora::thread_util::py
