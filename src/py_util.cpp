/*
 * Implements the non-template parts of the binding kit. These are module registration, raising
 * Python errors with a "while processing" note, converting handles to C++ integers, floats, bools
 * and strings with fixed error texts, matching call arguments to a parameter list, and the atomic
 * borrow flag. Every failing path leaves a Python exception set and throws nb::python_error, so
 * the error travels as a C++ exception until nanobind hands it back to the interpreter.
 */
#include "py_util.hpp"

namespace velmora::py {

void all_append(nb::handle module, const char* name) {
    nb::object all;
    if (PyObject_HasAttrString(module.ptr(), "__all__")) {
        all = module.attr("__all__");
    } else {
        all = nb::list();
        nb::setattr(module, "__all__", all);
    }
    if (!PyList_Check(all.ptr())) raise(PyExc_TypeError, "__all__ must be a list");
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

nb::module_ internal_module() {
    static nb::module_* mod = nullptr;
    if (mod == nullptr) mod = new nb::module_(new_submodule("_internal"));
    return *mod;
}

// The error must be set first, because constructing nb::python_error fetches the exception
// currently set.
void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void add_note(nb::python_error& e, const char* arg) {
    if (arg == nullptr) return;
    std::string note = std::string("while processing '") + arg + "'";
    nb::object value = nb::borrow(e.value());
    if (PyObject_HasAttrString(value.ptr(), "add_note")) {
        // add_note exists on exceptions only from Python 3.11. If the call itself fails, that
        // error is cleared so the original exception still propagates.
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
    // raise_with_note never returns, so the next line runs only for objects other than None.
    if (obj.is_none()) raise_with_note(PyExc_TypeError, std::string("'None' is not an instance of '") + expected + "'", arg);
    raise_with_note(PyExc_TypeError, "'" + py_type_name(obj) + "' object is not an instance of '" + expected + "'", arg);
}

namespace {
nb::object index_of(nb::handle h, const char* arg) {
    // PyNumber_Index accepts int and any object with __index__, so a float or str fails here with
    // the interpreter's TypeError.
    PyObject* idx = PyNumber_Index(h.ptr());
    if (idx == nullptr) {
        nb::python_error e;
        add_note(e, arg);
        throw e;
    }
    return nb::steal(idx);
}
}  // namespace

std::int64_t to_i64(nb::handle h, const char* arg) {
    nb::object i = index_of(h, arg);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow != 0) raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
    // -1 is also a valid result, so only a set error marks a failure.
    if (v == -1 && PyErr_Occurred()) {
        nb::python_error e;
        add_note(e, arg);
        throw e;
    }
    return v;
}

std::uint64_t to_u64(nb::handle h, const char* arg) {
    nb::object i = index_of(h, arg);
    int overflow = 0;
    // The signed range is tried first. For example, 5 returns 5; -1 fits but is rejected below;
    // 2**63 overflows positively and goes on to the unsigned read.
    long long sv = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (overflow == 0) {
        if (sv == -1 && PyErr_Occurred()) {
            nb::python_error e;
            add_note(e, arg);
            throw e;
        }
        if (sv < 0) raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
        return static_cast<std::uint64_t>(sv);
    }
    if (overflow < 0) raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
    // For example, 2**64 fails here as well; its OverflowError is cleared and replaced with the
    // uniform message.
    unsigned long long uv = PyLong_AsUnsignedLongLong(i.ptr());
    if (uv == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_with_note(PyExc_OverflowError, "out of range integral type conversion attempted", arg);
    }
    return uv;
}

double to_f64(nb::handle h, const char* arg) {
    double v = PyFloat_AsDouble(h.ptr());
    // -1.0 is a real value, so it signals a failure only when an error is set.
    if (v == -1.0 && PyErr_Occurred()) {
        nb::python_error e;
        add_note(e, arg);
        throw e;
    }
    return v;
}

bool to_bool(nb::handle h, const char* arg) {
    if (!PyBool_Check(h.ptr())) raise_not_instance(h, "bool", arg);
    // PyBool_Check accepts only True and False, so 1 or 0 is rejected.
    return h.ptr() == Py_True;
}

std::string to_str(nb::handle h, const char* arg) {
    if (!PyUnicode_Check(h.ptr())) raise_not_instance(h, "str", arg);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(h.ptr(), &size);
    if (data == nullptr) {
        nb::python_error e;
        add_note(e, arg);
        throw e;
    }
    // Using the returned length keeps embedded NUL characters; a lone surrogate makes the UTF-8
    // conversion above fail.
    return std::string(data, static_cast<std::size_t>(size));
}

namespace {
std::string quoted_names(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Two names give "'a' and 'b'"; three give "'a', 'b', and 'c'".
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}
}  // namespace

std::vector<nb::handle> bind_args(const std::string& fn, const std::vector<Param>& params, const nb::args& args,
                                  const nb::kwargs& kwargs) {
    const std::size_t n = params.size();
    const std::size_t given = args.size();
    // For example, params (a required, b with a default) given three positionals produce "f()
    // takes from 1 to 2 positional arguments but 3 were given".
    if (given > n) {
        std::size_t required_count = 0;
        for (const Param& p : params) required_count += !p.default_value.is_valid();
        std::string takes = required_count == n ? std::to_string(n)
                                                : "from " + std::to_string(required_count) + " to " + std::to_string(n);
        raise(PyExc_TypeError, fn + "() takes " + takes + " positional argument" + (n == 1 ? "" : "s") + " but " +
                                   std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }
    std::vector<nb::handle> bound(n);
    for (std::size_t i = 0; i < given; ++i) bound[i] = args[i];
    for (auto [key, value] : kwargs) {
        std::string k = nb::cast<std::string>(nb::str(key));
        std::size_t i = 0;
        while (i < n && k != params[i].name) ++i;
        if (i == n) raise(PyExc_TypeError, fn + "() got an unexpected keyword argument '" + k + "'");
        // A keyword naming a slot already filled by a positional argument is rejected.
        if (bound[i].is_valid()) raise(PyExc_TypeError, fn + "() got multiple values for argument '" + k + "'");
        bound[i] = value;
    }
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < n; ++i) {
        if (bound[i].is_valid()) continue;
        // Defaults are filled only after keywords are matched, so a keyword always overrides a
        // default.
        if (params[i].default_value.is_valid()) bound[i] = params[i].default_value;
        else missing.push_back(params[i].name);
    }
    if (!missing.empty())
        raise(PyExc_TypeError, fn + "() missing " + std::to_string(missing.size()) + " required positional argument" +
                                   (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
    return bound;
}

BorrowFlag::Shared::Shared(BorrowFlag& f) : f_(f) {
    int cur = f_.state_.load();
    while (true) {
        if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        // On failure compare_exchange_weak reloads cur, so the loop rechecks for an exclusive
        // holder before retrying.
        if (f_.state_.compare_exchange_weak(cur, cur + 1)) break;
    }
}
BorrowFlag::Shared::~Shared() { f_.state_.fetch_sub(1); }

BorrowFlag::Exclusive::Exclusive(BorrowFlag& f) : f_(f) {
    int expected = 0;
    // This succeeds only from 0, so any shared or exclusive holder makes it raise.
    if (!f_.state_.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, "Already borrowed");
}
// An exclusive holder is the only one active, so storing 0 restores the free state.
BorrowFlag::Exclusive::~Exclusive() { f_.state_.store(0); }

}  // namespace velmora::py
