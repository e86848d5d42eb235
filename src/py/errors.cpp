#include "py/errors.hpp"

namespace velmora::py {

void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void add_note(nb::python_error& e, const char* arg) {
    if (arg == nullptr) return;
    std::string note = std::string("while processing '") + arg + "'";
    nb::object value = nb::borrow(e.value());
    if (PyObject_HasAttrString(value.ptr(), "add_note")) {
        nb::object r = nb::steal(PyObject_CallMethod(value.ptr(), "add_note", "s", note.c_str()));
        if (!r.is_valid()) PyErr_Clear();
    }
}

void raise_with_note(PyObject* type, const std::string& message, const char* arg) {
    PyErr_SetString(type, message.c_str());
    nb::python_error e;
    add_note(e, arg);
    throw e;
}

std::string py_type_name(nb::handle obj) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__qualname__"));
}

void raise_not_instance(nb::handle obj, const char* expected, const char* arg) {
    if (obj.is_none()) raise_with_note(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'", arg);
    raise_with_note(PyExc_TypeError, "'" + py_type_name(obj) + "' object is not an instance of '" + expected + "'", arg);
}

}  // namespace velmora::py
