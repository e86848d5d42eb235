/*
 * Converts Python objects into C++ argument values. On a wrong type or value it raises the error
 * type Python itself would, passing arg to the errors helpers. Integers go through __index__, so
 * objects that define it are accepted and floats are refused. Bools must be the exact bool type,
 * or a numpy bool in to_flag, and text must be a str. IP addresses come from a packed bytes
 * attribute or else from str(). Durations come from float seconds.
 */
#include "py/convert.hpp"

#include <cstring>

namespace velmora::py {

namespace {

// PyNumber_Index returns a new reference, so it is stolen; otherwise it would leak.
nb::object index_of(nb::handle h, const char* arg) {
    PyObject* idx = PyNumber_Index(h.ptr());
    if (idx == nullptr) raise_set_error(arg);
    return nb::steal(idx);
}
}  // namespace

std::int64_t to_i64(nb::handle h, const char* arg) {
    nb::object i = index_of(h, arg);
    int overflow = 0;
    // Out-of-range values set overflow instead of raising, so this function can raise its own
    // OverflowError text.
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow != 0) raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
    // -1 is also a valid result, so only a pending error marks a failure.
    if (v == -1 && PyErr_Occurred()) raise_set_error(arg);
    return v;
}

std::uint64_t to_u64(nb::handle h, const char* arg) {
    nb::object i = index_of(h, arg);
    int overflow = 0;
    // The signed read comes first so that negatives are caught. Values from 2**63 to 2**64-1
    // overflow upward and take the unsigned path below.
    long long sv = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow == 0) {
        if (sv == -1 && PyErr_Occurred()) raise_set_error(arg);
        if (sv < 0) raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
        return static_cast<std::uint64_t>(sv);
    }
    // overflow < 0 means below the signed minimum, which is negative either way.
    if (overflow < 0) raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
    unsigned long long uv = PyLong_AsUnsignedLongLong(i.ptr());
    if (uv == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        // Example: 2**64 fails in PyLong_AsUnsignedLongLong. Its pending error is cleared so that
        // the same wording as the other range errors is raised.
        PyErr_Clear();
        raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
    }
    return uv;
}

double to_f64(nb::handle h, const char* arg) {
    // Accepts anything PyFloat_AsDouble converts, ints included; -1.0 is ambiguous, so a pending
    // error is checked.
    double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) raise_set_error(arg);
    return v;
}

bool to_bool(nb::handle h, const char* arg) {
    if (!PyBool_Check(h.ptr())) raise_not_instance(h, "bool", arg);
    // Compares identity, since Py_True and Py_False are the only bool objects.
    return h.ptr() == Py_True;
}

bool to_flag(nb::handle h, const char* arg) {
    const char* type = Py_TYPE(h.ptr())->tp_name;
    // Matches numpy's bool by its type name under either spelling, without importing numpy.
    // PyObject_IsTrue returns -1 on failure.
    if (std::strcmp(type, "numpy.bool") == 0 || std::strcmp(type, "numpy.bool_") == 0) {
        int truth = PyObject_IsTrue(h.ptr());
        if (truth < 0) raise_set_error(arg);
        return truth == 1;
    }
    return to_bool(h, arg);
}

std::string to_str(nb::handle h, const char* arg) {
    if (!PyUnicode_Check(h.ptr())) raise_not_instance(h, "str", arg);
    Py_ssize_t size = 0;
    // Taking the size keeps embedded NUL characters. The call fails for strings that cannot be
    // encoded as UTF-8, such as lone surrogates.
    const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (data == nullptr) raise_set_error(arg);
    return std::string(data, static_cast<std::size_t>(size));
}

net::IpAddress ip_address_from_py(nb::handle h, const char* arg) {
    // Objects with a packed bytes attribute are read from those bytes. A wrong byte count gives
    // "invalid packed length".
    if (nb::hasattr(h, "packed")) {
        nb::object packed = h.attr("packed");
        if (PyBytes_Check(packed.ptr())) {
            auto a = net::IpAddress::from_packed(std::string_view(
                PyBytes_AS_STRING(packed.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(packed.ptr()))));
            if (!a) raise_with_note(PyExc_ValueError, "invalid packed length", arg);
            return *a;
        }
    }
    // Any other object, or a packed attribute that is not bytes, is parsed from its str() text.
    nb::str text = nb::str(h);
    auto a = net::IpAddress::parse(text.c_str());
    if (!a) raise_with_note(PyExc_ValueError, "invalid IP address syntax", arg);
    return *a;
}

Duration to_duration(double secs, const char* arg) {
    auto d = Duration::from_secs_f64(secs);
    if (d) return *d;
    // NaN is not below 0, so it falls through to the "too big or NaN" message; only negatives get
    // the first one.
    if (secs < 0) raise_with_note(PyExc_ValueError, "cannot convert float seconds to Duration: value is negative", arg);
    raise_with_note(PyExc_ValueError, "cannot convert float seconds to Duration: value is either too big or NaN", arg);
}

}  // namespace velmora::py
