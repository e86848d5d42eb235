#include "py/errors.hpp"

#include "kit/io_error.hpp"

namespace velmora::py {

namespace {

// Sets the exception with the whole message as a str: embedded NULs kept, and text that is not
// valid UTF-8 (a parser quoting a token cut inside a character, bytes from a peer) repaired with
// U+FFFD, so that the error raised is the one meant, never a UnicodeDecodeError.
void set_error(PyObject* type, const std::string& message) {
    const std::string text = to_valid_utf8(message);
    PyObject* value = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (value == nullptr) return;  // MemoryError is set
    PyErr_SetObject(type, value);
    Py_DECREF(value);
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    set_error(type, message);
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
    set_error(type, message);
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
