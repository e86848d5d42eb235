// Argument binding for constructors that convert their own arguments.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <string>
#include <vector>

#include "py/errors.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Argument binding for constructors that convert their own arguments: matches positional and
// keyword arguments to `params` like a Python def and raises TypeError in the interpreter's
// wording, naming the function `fn` ("FrcWriteDOUT.__new__"). Parameters with a default get
// `defaults[i]` when it is valid (Py_None, Py_False, ...) and are required otherwise.

struct Param {
    const char* name;
    nb::handle default_value = nb::handle();  // invalid: required
};
inline Param required(const char* name) { return {name, nb::handle()}; }
inline Param optional_none(const char* name) { return {name, nb::handle(Py_None)}; }
inline Param optional_false(const char* name) { return {name, nb::handle(Py_False)}; }

std::vector<nb::handle> bind_args(const std::string& fn, const std::vector<Param>& params, const nb::args& args,
                                  const nb::kwargs& kwargs);

}  // namespace velmora::py
