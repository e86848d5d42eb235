#include "py/errors.hpp"

#include "kit/io_error.hpp"
#include "py/blocking.hpp"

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

// Calls the exception's add_note(note), when it has one; an error it raises is dropped.
void add_note(PyObject* exception, const std::string& note) {
    if (exception == nullptr || !PyObject_HasAttrString(exception, "add_note")) return;
    PyObject* r = PyObject_CallMethod(exception, "add_note", "s", note.c_str());
    if (r == nullptr) {
        PyErr_Clear();
    } else {
        Py_DECREF(r);
    }
}

}  // namespace

void raise(PyObject* type, const std::string& message) {
    set_error(type, message);
    throw nb::python_error();
}

void raise_set_error(const char* arg) {
    if (arg != nullptr) {
        const std::string note = std::string("while processing '") + arg + "'";
        // Held raw while the note's code runs: a thread parked in there releases nothing.
#if PY_VERSION_HEX >= 0x030C0000
        PyObject* value = PyErr_GetRaisedException();
        run_callers_code([&] { add_note(value, note); });
        PyErr_SetRaisedException(value);
#else
        PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        run_callers_code([&] {
            PyErr_NormalizeException(&type, &value, &traceback);
            add_note(value, note);
        });
        PyErr_Restore(type, value, traceback);
#endif
    }
    throw nb::python_error();
}

void raise_with_note(PyObject* type, const std::string& message, const char* arg) {
    set_error(type, message);
    raise_set_error(arg);
}

std::string py_type_name(nb::handle obj) {
    return nb::cast<std::string>(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__qualname__"));
}

void raise_not_instance(nb::handle obj, const char* expected, const char* arg) {
    if (obj.is_none()) raise_with_note(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'", arg);
    raise_with_note(PyExc_TypeError, "'" + py_type_name(obj) + "' object is not an instance of '" + expected + "'", arg);
}

}  // namespace velmora::py
