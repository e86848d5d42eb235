// Module registration for the binding layer: __all__ bookkeeping, submodules and the hidden
// `_internal` module of test entry points.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// Module registration

// Appends `name` to the module's __all__ (creating the list when missing).
void all_append(nb::handle module, const char* name);
// Appends to __all__, then sets the attribute.
void add_object(nb::handle module, const char* name, nb::handle object);
// Creates a plain module object whose __name__ is the short name.
nb::module_ new_submodule(const char* name);

// Gives a class `__class_getitem__`, so that `Cls[T]` makes the standard generic alias
// (annotations such as a handle of a given result type).
void def_class_getitem(nb::handle cls);

// collections.abc.Sequence, for the isinstance checks of sequence arguments: looked up once and held
// for the life of the process, so that a call that passes it to Python code (the check runs the
// ABC's code) borrows it, holding no reference of its own across that code. Its first call looks it
// up: each registration that uses it makes one, so that happens at import.
nb::handle abc_sequence();

// The hidden module `_velmora_core._internal` for the drivers' internal entry points that tests
// call directly. It is never listed in any __all__.
nb::module_ internal_module();

}  // namespace velmora::py
