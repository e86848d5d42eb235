#include "py/exceptions.hpp"

#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::py {

namespace {

// A new exception class "velmora.<module>.<name>" (or "velmora.<name>") of `bases`: pickle and
// tracebacks find it where Python imports it from.
PyObject* new_class(const std::string& module, const char* name, const char* doc, PyObject* bases) {
    const std::string qualified = (module.empty() ? "velmora." : "velmora." + module + ".") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    if (cls == nullptr) throw nb::python_error();
    return cls;
}

}  // namespace

nb::handle root_error() {
    static PyObject* const root =
        new_class("", "VelmoraError", "The base of every exception class of velmora's drivers.", PyExc_Exception);
    return root;
}

void ExceptionClasses::define(nb::module_& m, std::initializer_list<ExceptionRow> rows) {
    const std::string module = nb::cast<std::string>(m.attr("__name__"));
    for (const ExceptionRow& row : rows) {
        PyObject* parent = row.id == ErrorClass::Base ? root_error().ptr() : classes_[static_cast<std::size_t>(row.parent)];
        if (parent == nullptr) py::raise(PyExc_SystemError, std::string("exception class defined before its parent: ") + row.name);
        nb::object bases = row.builtin ? nb::make_tuple(nb::handle(parent), nb::handle(*row.builtin))
                                       : nb::make_tuple(nb::handle(parent));
        PyObject* cls = new_class(module, row.name, row.doc, bases.ptr());
        classes_[static_cast<std::size_t>(row.id)] = cls;
        add_object(m, row.name, cls);
    }
}

nb::handle ExceptionClasses::get(ErrorClass id) const { return classes_[static_cast<std::size_t>(id)]; }

void ExceptionClasses::raise(ErrorClass id, const std::string& message) const {
    PyObject* cls = classes_[static_cast<std::size_t>(id)];
    py::raise(cls != nullptr ? cls : PyExc_SystemError, message);
}

}  // namespace velmora::py
