// The Python HmiHandle: a response slot, the Python converter that turns its reply into a Python
// value on the reading thread, and the converter's context pair. Other code (the ASG variables)
// makes handles with its own converters through make_py_handle.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <cstdint>

#include "hmi/hmi_handle.hpp"

namespace velmora::hmi {

// (owned reply, context first, context second) -> new Python object. Runs with the interpreter
// held, once per successful get/wait/wait_timeout; raises nb::python_error to fail (the slot is
// unchanged, so the next call converts again). Must not block.
using PyCaster = nanobind::object (*)(proto::Message&&, std::uint16_t, std::uint16_t);

struct PyHmiHandle {
    HmiHandleGeneric handle;
    PyCaster caster;
    std::uint16_t first = 0;
    std::uint16_t second = 0;
};

// A new Python HmiHandle.
nanobind::object make_py_handle(HmiHandleGeneric handle, PyCaster caster, std::uint16_t first, std::uint16_t second);

// Waits on a slot for up to `timeout` in short slices without the interpreter lock, running the
// interpreter's signal handlers between slices (Ctrl-C raises KeyboardInterrupt). Needs the GIL.
Result<proto::Message> wait_py(const HmiHandleGeneric& handle, std::chrono::nanoseconds timeout);

// The data-port converters: None for acknowledgements; bool / list of bool for bit ports;
// int / list of int for word ports.
nanobind::object py_caster_null(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
nanobind::object py_caster_bit(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
nanobind::object py_caster_bits(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
nanobind::object py_caster_word(proto::Message&& reply, std::uint16_t first, std::uint16_t second);
nanobind::object py_caster_words(proto::Message&& reply, std::uint16_t first, std::uint16_t second);

void register_handle(nanobind::module_& m);

}  // namespace velmora::hmi
