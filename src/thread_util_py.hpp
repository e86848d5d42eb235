#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "kit/thread_util.hpp"

namespace velmora::thread_util::py {

namespace nb = nanobind;

void register_thread_config(nb::module_& m);
void register_internal(nb::module_& internal);

// None, or a copy of a ThreadConfig argument (TypeError with the note for `arg` otherwise).
std::optional<ThreadConfig> optional_config_from_py(nb::handle h, const char* arg);

}  // namespace velmora::thread_util::py
