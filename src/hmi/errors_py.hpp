// HmiError into the Python exception a method raises.
#pragma once

#include "hmi/errors.hpp"

namespace velmora::hmi {

// Timeout: TimeoutError "Timeout"; Io: OSError "I/O Error: ..." (a socket error of starting the
// connection: the OS error itself); InvalidIntSize: ValueError "out of range integral type
// conversion attempted"; every other variant: Exception "HMI: " + display text.
[[noreturn]] void raise_py_exception(const HmiError& error);

template <typename T>
T take(Result<T>&& r) {
    if (!r.ok()) raise_py_exception(r.error());
    return std::move(r.value());
}

}  // namespace velmora::hmi
