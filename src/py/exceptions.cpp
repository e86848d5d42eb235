/*
 * Builds a submodule's exception classes once at import and raises them afterwards. define creates
 * each row's class with PyErr_NewExceptionWithDoc, using the submodule's base (or VelmoraError for
 * the Base row) and an optional built-in as bases, and joins the standard docstring with the row's
 * own. When a Network class exists, define then adds one subclass of NetworkError and of each
 * built-in OS class, attached to NetworkError. The raise methods look up the stored class and
 * throw nb::python_error, and errno values pick their subclass through os_class_of_errno. A slot
 * that define never filled makes raise and raise_network raise SystemError instead.
 */
#include "py/exceptions.hpp"

#include <cerrno>
#include <cstring>

#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::py {

namespace {

// The standard name and first docstring sentence of each class (the Base row names its own).
struct Standard {
    const char* name;
    const char* doc;
};
// Indexed by ErrorClass value. The Base entry has no name, so a Base row must name itself, or
// define raises SystemError.
constexpr std::array<Standard, kErrorClassCount> kStandard{{
    {nullptr, nullptr},
    {"CommandError", "The controller answered the request with an error: only that request failed, the connection "
                     "goes on."},
    {"NetworkError", "There is no connection: none was made, or it is gone. A failure of the system's sockets is "
                     "raised as the subclass named after the built-in class Python gives its errno "
                     "(NetworkError.ConnectionRefusedError, NetworkError.OSError, ...), its errno in `errno`."},
    {"ProtocolError", "The controller's bytes or replies cannot be read as the protocol says."},
    {"IncompatibleVersionError", "The controller's version or options lack what was asked for."},
    {"InvalidOperationError", "The call cannot be made as asked, in the driver's state or with these values."},
    {"OperationTimeoutError", "A wait ran out of time."},
    {"AbortedError", "The request will never be answered."},
}};

// NetworkError's subclasses: the built-in each also derives from (its name is theirs).
struct OsRow {
    OsClass id;
    PyObject* const* builtin;
};
const std::array<OsRow, kOsClassCount>& os_rows() {
    // Each OsClass appears once. define stores classes by row.id, so this order only sets the
    // order in which they are created.
    static const std::array<OsRow, kOsClassCount> rows{{
        {OsClass::OSError, &PyExc_OSError},
        {OsClass::BrokenPipe, &PyExc_BrokenPipeError},
        {OsClass::ConnectionAborted, &PyExc_ConnectionAbortedError},
        {OsClass::ConnectionRefused, &PyExc_ConnectionRefusedError},
        {OsClass::ConnectionReset, &PyExc_ConnectionResetError},
        {OsClass::Permission, &PyExc_PermissionError},
        {OsClass::Timeout, &PyExc_TimeoutError},
    }};
    return rows;
}

// The class Python gives errno `err` (its errno table for the OSError subclasses).
OsClass os_class_of_errno(int err) {
    // EPIPE and ESHUTDOWN both give BrokenPipe, and EACCES and EPERM both give Permission. Any
    // unlisted errno, such as EADDRINUSE, gives the plain OSError subclass.
    switch (err) {
        case EPIPE:
        case ESHUTDOWN: return OsClass::BrokenPipe;
        case ECONNABORTED: return OsClass::ConnectionAborted;
        case ECONNREFUSED: return OsClass::ConnectionRefused;
        case ECONNRESET: return OsClass::ConnectionReset;
        case EACCES:
        case EPERM: return OsClass::Permission;
        case ETIMEDOUT: return OsClass::Timeout;
        default: return OsClass::OSError;
    }
}

// A new exception class "velmora.<module>.<name>" (or "velmora.<name>") of `bases`: pickle and
// tracebacks find it where Python imports it from.
PyObject* new_class(const std::string& module, const char* name, const char* doc, PyObject* bases) {
    // Module "x" with name "CommandError" gives "velmora.x.CommandError", and an empty module with
    // "VelmoraError" gives "velmora.VelmoraError".
    const std::string qualified = (module.empty() ? "velmora." : "velmora." + module + ".") + name;
    PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
    if (cls == nullptr) throw nb::python_error();
    return cls;
}

std::string text_of(PyObject* type) { return nb::cast<std::string>(nb::handle(type).attr("__name__")); }

// Sets `exc` as the raised exception and throws.
[[noreturn]] void raise_object(nb::object exc) {
    // Raising with the instance's own type keeps the attributes set on it (errno, __cause__).
    // reset drops this reference, since PyErr_SetObject holds its own.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    exc.reset();
    throw nb::python_error();
}

}  // namespace

OsClass os_class_of(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::BrokenPipe: return OsClass::BrokenPipe;
        case IoErrorKind::ConnectionAborted: return OsClass::ConnectionAborted;
        case IoErrorKind::ConnectionRefused: return OsClass::ConnectionRefused;
        case IoErrorKind::ConnectionReset: return OsClass::ConnectionReset;
        case IoErrorKind::PermissionDenied: return OsClass::Permission;
        case IoErrorKind::TimedOut: return OsClass::Timeout;
        default: return OsClass::OSError;
    }
}

nb::handle root_error() {
    // Created on the first call, and the reference is kept for the whole process.
    static PyObject* const root =
        new_class("", "VelmoraError", "The base of every exception class of velmora's drivers.", PyExc_Exception);
    return root;
}

void ExceptionClasses::define(nb::module_& m, std::initializer_list<ExceptionRow> rows) {
    const std::string module = nb::cast<std::string>(m.attr("__name__"));
    for (const ExceptionRow& row : rows) {
        // The same index selects the slot in classes_ and the standard name and docstring in
        // kStandard.
        const auto at = static_cast<std::size_t>(row.id);
        const bool base = row.id == ErrorClass::Base;
        // The parent is read from classes_, so it must come from an earlier row. If it has not
        // been made yet, the slot is null and SystemError follows.
        PyObject* parent = base ? root_error().ptr() : classes_[static_cast<std::size_t>(row.parent)];
        const char* name = row.name ? row.name : kStandard[at].name;
        if (parent == nullptr || name == nullptr)
            py::raise(PyExc_SystemError, "exception class defined before its parent, or without a name");
        std::string doc = kStandard[at].doc ? kStandard[at].doc : "";
        // For example, the standard "A wait ran out of time." and a row doc "Raised by connect."
        // join with one space. A Base row, which has no standard doc, keeps its row doc alone.
        if (row.doc) doc += (doc.empty() ? "" : " ") + std::string(row.doc);
        // The built-in goes second among the bases, so `except` on that built-in still catches the
        // class.
        nb::object bases = row.builtin ? nb::make_tuple(nb::handle(parent), nb::handle(*row.builtin))
                                       : nb::make_tuple(nb::handle(parent));
        PyObject* cls = new_class(module, name, doc.c_str(), bases.ptr());
        classes_[at] = cls;
        add_object(m, name, cls);
    }

    PyObject* network = classes_[static_cast<std::size_t>(ErrorClass::Network)];
    // Without a Network row no OS subclasses are made. raise_network, raise_io and raise_errno
    // then raise SystemError.
    if (network == nullptr) return;
    PyObject* timeout = classes_[static_cast<std::size_t>(ErrorClass::Timeout)];
    const std::string network_name = text_of(network);
    for (const OsRow& row : os_rows()) {
        // A connect that timed out is also the submodule's OperationTimeoutError where that is a
        // TimeoutError: `except <module>.OperationTimeoutError` catches what it caught.
        PyObject* builtin = *row.builtin;
        if (row.id == OsClass::Timeout && timeout != nullptr && PyObject_IsSubclass(timeout, builtin) == 1)
            builtin = timeout;
        // The name comes from the original built-in, so the class stays "TimeoutError" even when
        // its base was swapped for OperationTimeoutError.
        const std::string name = text_of(*row.builtin);
        const std::string doc = "A " + network_name + " that is also the built-in " + name +
                                ": a failure of the system's sockets, its errno in `errno`.";
        nb::object bases = nb::make_tuple(nb::handle(network), nb::handle(builtin));
        PyObject* cls = new_class(module, name.c_str(), doc.c_str(), bases.ptr());
        nb::handle h(cls);
        // The qualname "NetworkError.ConnectionRefusedError" makes the class appear nested in
        // reprs. Only NetworkError gets the attribute, not the module.
        h.attr("__qualname__") = nb::str((network_name + "." + name).c_str());
        nb::handle(network).attr(name.c_str()) = h;
        network_[static_cast<std::size_t>(row.id)] = cls;
    }
}

nb::handle ExceptionClasses::get(ErrorClass id) const { return classes_[static_cast<std::size_t>(id)]; }

void ExceptionClasses::raise(ErrorClass id, const std::string& message) const {
    PyObject* cls = classes_[static_cast<std::size_t>(id)];
    // Called before define, the slot is null and the same message is raised as SystemError.
    py::raise(cls != nullptr ? cls : PyExc_SystemError, message);
}

void ExceptionClasses::raise_network(OsClass os, const std::string& message, std::optional<int> os_errno,
                                     bool cause) const {
    PyObject* cls = network_[static_cast<std::size_t>(os)];
    if (cls == nullptr) py::raise(PyExc_SystemError, message);
    // The class is called with one argument, so str(exc) is exactly the message.
    nb::object exc = nb::steal(PyObject_CallOneArg(cls, nb::str(message.data(), message.size()).ptr()));
    if (!exc.is_valid()) throw nb::python_error();
    if (os_errno) {
        // Only errno: with strerror set too, str() would become "[Errno n] ..." in place of the text.
        exc.attr("errno") = nb::int_(*os_errno);
        if (cause) {
            // OSError(errno, strerror) renders as "[Errno n] description", which supplies the
            // system's wording that the message may lack. release hands the reference to
            // PyException_SetCause.
            nb::object system = nb::steal(PyObject_CallFunction(PyExc_OSError, "is", *os_errno, std::strerror(*os_errno)));
            if (!system.is_valid()) throw nb::python_error();
            PyException_SetCause(exc.ptr(), system.release().ptr());
        }
    }
    raise_object(std::move(exc));
}

void ExceptionClasses::raise_io(const IoError& io, const std::string& message, bool cause) const {
    // The OS code wins over the category. For example, an os_code of ECONNREFUSED gives
    // ConnectionRefused whatever the kind says.
    const OsClass os = io.os_code ? os_class_of_errno(*io.os_code) : os_class_of(io.kind);
    raise_network(os, message, io.os_code, cause);
}

void ExceptionClasses::raise_errno(int err) const {
    PyObject* cls = network_[static_cast<std::size_t>(os_class_of_errno(err))];
    if (cls == nullptr) py::raise(PyExc_SystemError, std::strerror(err));
    // With two arguments, the OSError constructor sets errno and strerror, and str() becomes
    // "[Errno n] description".
    nb::object exc = nb::steal(PyObject_CallFunction(cls, "is", err, std::strerror(err)));
    if (!exc.is_valid()) throw nb::python_error();
    raise_object(std::move(exc));
}

}  // namespace velmora::py
