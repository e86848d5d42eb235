/*
 * Registers names on Python modules and hands out objects that are created or looked up once: the
 * _internal submodule and collections.abc.Sequence. add_object records a name in __all__ before
 * setting the attribute. def_class_getitem makes a class subscriptable as a generic alias.
 */
#include "py/module.hpp"

#include "py/errors.hpp"

namespace velmora::py {

void all_append(nb::handle module, const char* name) {
    nb::object all;
    // An existing __all__ is reused as it is; if it is not a list, the check below raises
    // TypeError.
    if (PyObject_HasAttrString(module.ptr(), "__all__")) {
        all = module.attr("__all__");
    } else {
        all = nb::list();
        nb::setattr(module, "__all__", all);
    }
    if (!PyList_Check(all.ptr())) raise(PyExc_TypeError, "__all__ must be a list");
    // Each call appends, so adding the same name twice lists it twice.
    if (PyList_Append(all.ptr(), nb::str(name).ptr()) != 0) throw nb::python_error();
}

void add_object(nb::handle module, const char* name, nb::handle object) {
    all_append(module, name);
    nb::setattr(module, name, object);
}

nb::module_ new_submodule(const char* name) {
    PyObject* m = PyModule_New(name);
    if (m == nullptr) throw nb::python_error();
    return nb::steal<nb::module_>(m);
}

nb::handle abc_sequence() {
    // release() gives up ownership without a decrement, so the class stays referenced for the
    // process.
    static const nb::handle sequence = nb::object(nb::module_::import_("collections.abc").attr("Sequence")).release();
    return sequence;
}

nb::module_ internal_module() {
    static nb::module_* mod = nullptr;
    // The holder is never deleted, so every later call returns the same module object.
    if (mod == nullptr) mod = new nb::module_(new_submodule("_internal"));
    return *mod;
}

void def_class_getitem(nb::handle cls) {
    nb::object fn = nb::cpp_function(
        [](nb::handle c, nb::handle key) { return nb::module_::import_("types").attr("GenericAlias")(c, key); },
        nb::arg("cls"), nb::arg("key").none(), nb::sig("def __class_getitem__(cls, key)"));
    // Wrapping in builtins.classmethod makes Cls[int] call the lambda with the class, giving
    // types.GenericAlias(Cls, int).
    nb::setattr(cls, "__class_getitem__", nb::module_::import_("builtins").attr("classmethod")(fn));
}

}  // namespace velmora::py
