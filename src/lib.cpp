// Module entry: sets up logging, builds the submodules hmi, stmo, hspo and rmi in that order,
// then adds the shared classes and set_log_level to the root module; a later import gets new
// module objects holding the same classes. Main interpreter only.
#include <nanobind/nanobind.h>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "joints_py.hpp"
#include "kit/published.hpp"
#include "kit/time_util.hpp"
#include "log/io_threads.hpp"
#include "log/log_queue.hpp"
#include "log/logging.hpp"
#include "py/blocking.hpp"
#include "py/enum_class.hpp"
#include "py/exceptions.hpp"
#include "py/property_types.hpp"
#include "py/module.hpp"
#include "submodules.hpp"
#include "thread_util_py.hpp"

namespace nb = nanobind;

namespace velmora {
namespace {

// LogLevel as Python sees it: Off 0 .. Trace 5.
enum class PyLogLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

log::Level to_log(PyLogLevel l) {
    switch (l) {
        case PyLogLevel::Off: return log::Level::Off;
        case PyLogLevel::Error: return log::Level::Error;
        case PyLogLevel::Warn: return log::Level::Warn;
        case PyLogLevel::Info: return log::Level::Info;
        case PyLogLevel::Debug: return log::Level::Debug;
        case PyLogLevel::Trace: return log::Level::Trace;
    }
    return log::Level::Warn;
}

PyLogLevel from_log(log::Level l) {
    switch (l) {
        case log::Level::Off: return PyLogLevel::Off;
        case log::Level::Error: return PyLogLevel::Error;
        case log::Level::Warn: return PyLogLevel::Warn;
        case log::Level::Info: return PyLogLevel::Info;
        case log::Level::Debug: return PyLogLevel::Debug;
        case log::Level::Trace: return PyLogLevel::Trace;
    }
    return PyLogLevel::Warn;
}

void register_log_level(nb::module_& m) {
    py::all_append(m, "LogLevel");
    py::def_enum<PyLogLevel>(m, "LogLevel",
                             {{"Off", PyLogLevel::Off},
                              {"Error", PyLogLevel::Error},
                              {"Warn", PyLogLevel::Warn},
                              {"Info", PyLogLevel::Info},
                              {"Debug", PyLogLevel::Debug},
                              {"Trace", PyLogLevel::Trace}},
                             {"Log level of the native core, offered as an enumeration so that callers parse no "
                              "strings; it maps one-to-one onto the logging facility's level filter.",
                              py::EnumStr::Repr, true});
}

void register_set_log_level(nb::module_& m) {
    py::all_append(m, "set_log_level");
    m.def(
        "set_log_level",
        [](nb::handle level) {
            PyLogLevel requested = py::enum_from_py<PyLogLevel>(level, "level");
            return py::enum_to_py(from_log(log::raise_level(to_log(requested))));
        },
        nb::arg("level").none(), nb::sig("def set_log_level(level)"),
        "Sets the runtime log level of the native core. The effective level is the more verbose of the current "
        "and the requested level: it only raises verbosity and never lowers it below what the VELMORA_LOG "
        "environment variable established. Returns the effective level.");
}

template <typename F>
void build_submodule(nb::module_& root, const char* name, F&& fill) {
    nb::module_ sub = py::new_submodule(name);
    fill(sub);
    py::add_object(root, name, sub);
}

// The first build of the root module: its submodules with every class, function and constant.
void build_root(nb::module_& m) {
    build_submodule(m, "hmi", register_hmi);
    build_submodule(m, "stmo", register_stmo);
    build_submodule(m, "hspo", register_hspo);
    build_submodule(m, "rmi", register_rmi);

    thread_util::py::register_thread_config(m);
    thread_util::py::register_exit_stops();
    joints::py::register_joint_template(m);
    joints::py::register_joint_format(m);
    joints::py::register_joint_type(m);
    register_log_level(m);
    register_set_log_level(m);
    py::add_object(m, "VelmoraError", py::root_error());
}

// A module's members by name, in the order of its __all__; a submodule is held as such a dict of
// its own members.
nb::dict members_of(nb::handle module) {
    nb::dict members;
    for (nb::handle name : module.attr("__all__")) {
        nb::object value = nb::getattr(module, name);
        members[name] = PyModule_Check(value.ptr()) ? nb::object(members_of(value)) : value;
    }
    return members;
}

// Adds `members` (members_of) to `module` in their order, each submodule as a new module object.
void add_members(nb::module_& module, nb::handle members) {
    for (auto [name, value] : nb::borrow<nb::dict>(members)) {
        std::string key = nb::cast<std::string>(name);
        if (PyDict_Check(value.ptr())) {
            build_submodule(module, key.c_str(), [&](nb::module_& sub) { add_members(sub, value); });
        } else {
            py::add_object(module, key.c_str(), value);
        }
    }
}

}  // namespace
}  // namespace velmora

// The module is the main interpreter's alone: its classes, I/O threads, logger and exit stops are
// the process's, made once, and the binding layer keeps one set of them for one interpreter. An
// import in a sub-interpreter is refused before any of it is touched, whichever interpreter
// imported first, so the main interpreter's module goes on working. The binding layer's own entry
// point is renamed (the name it pastes together is replaced as a macro) and wrapped by the one
// the interpreter looks up, which also wraps the module's exec function.
#define PyInit__velmora_core velmora_init_module
NB_MODULE(_velmora_core, m) {
    using namespace velmora;
    // Enumeration members and class tables live for the whole process.
    nb::set_leak_warnings(false);
    // A line logged from a Python call is written without the interpreter; an I/O thread's never
    // waits.
    log::set_wait_hook(py::run_without_gil_if_held);
    log::install_io_thread_hooks();
    // Python sets sys.__stderr__ to None when it found fd 2 closed at its start.
    PyObject* python_stderr = PySys_GetObject("__stderr__");  // borrowed
    log::setup_from_env(python_stderr == Py_None);
    // Queued lines get their bound at the end of every finalization, also the one a Ctrl-C ending
    // follows with a signal instead of exit(). Registered before the exit stops, so that it runs
    // after them (last registered, first run) and takes their lines too.
    static const bool drain_registered = Py_AtExit(log::drain_at_exit) == 0;
    (void)drain_registered;
    VLOG_TRACE("velmora::py", "Initializing Python module velmora._velmora_core");

    // Classes are made once per process. A later import (after velmora._velmora_core was taken
    // out of sys.modules) gets a new root module from the interpreter, and new submodule objects
    // holding the same classes, functions and constants as the first; the first goes on working.
    // The first build's members are kept for the process, as the classes are.
    static nb::dict* first_build = nullptr;
    if (first_build != nullptr) {
        add_members(m, *first_build);
        nb::setattr(m, "_internal", py::internal_module());
        return;
    }
    py::park_threads_ended_in_calls();
    build_root(m);

    // Internal entry points for the tests; not part of any __all__.
    nb::module_ internal = py::internal_module();
    // Field values: text, or a number rendered as the core renders numbers (a Python float as a
    // double, an int as a 64-bit integer).
    internal.def("emit_log", [](int level, const std::string& target, const std::string& message,
                                const std::vector<std::pair<std::string, nb::object>>& fields) {
        if (level < 0 || level >= static_cast<int>(log::Level::Off)) return;
        std::vector<log::Field> fs;
        for (auto& [name, value] : fields) {
            if (PyFloat_Check(value.ptr())) fs.push_back(log::display(name, nb::cast<double>(value)));
            else if (PyBool_Check(value.ptr())) fs.push_back(log::display(name, nb::cast<bool>(value)));
            else if (PyLong_Check(value.ptr())) fs.push_back(log::display(name, nb::cast<long long>(value)));
            else fs.push_back(log::display(name, nb::cast<std::string>(value)));
        }
        // One call site, limited like every VLOG.
        static log::Site site;
        const auto l = static_cast<log::Level>(level);
        std::uint64_t suppressed = 0;
        if (log::enabled(l) && site.admit(suppressed)) log::emit(l, target, message, fs, suppressed);
    });
    // Each test is its own scenario: the repeats of an earlier one do not limit its events.
    internal.def("reset_log_repeats", [] { log::reset_repeat_limits(); });
    // {(module, class, property): (getter type, setter type or None)}, as the bindings declare them.
    internal.def("property_types", [] { return py::property_types(); });
    // {(module, class, function, parameter or "return"): type}, as the bindings declare them.
    internal.def("signature_types", [] { return py::signature_types(); });
    // Waits at most `timeout` seconds (by default the bound of a line's wait) until the lines
    // queued so far are written: what threads logged is then in standard error. False when some
    // are still queued.
    internal.def(
        "wait_log_written",
        [](double timeout) {
            const auto deadline = std::chrono::steady_clock::now() + time_util::seconds_to_timeout(timeout);
            return py::without_gil([deadline] { return log::wait_written(deadline); });
        },
        nb::arg("timeout") = std::chrono::duration<double>(log::kWriteWait).count());
    // Holds the log queue's lock for `seconds` on a thread of its own; returns once it holds it.
    internal.def(
        "hold_log_queue",
        [](double seconds) {
            if (!(seconds >= 0.0 && seconds <= 60.0)) throw nb::value_error("seconds must be from 0 to 60");
            py::without_gil([seconds] { log::hold_queue_lock(time_util::seconds_to_timeout(seconds)); });
        },
        nb::arg("seconds"));
    // Every read of a driver's published status holds it `us` microseconds (0: none).
    internal.def("hold_status_reads", [](std::uint32_t us) { published_read_hold_us.store(us); });
    thread_util::py::register_internal(internal);
    nb::setattr(m, "_internal", internal);
    first_build = new nb::dict(members_of(m));
}
#undef PyInit__velmora_core

namespace {

// True in the main interpreter; elsewhere false, with the ImportError set.
bool in_main_interpreter() {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return true;
    PyErr_SetString(PyExc_ImportError,
                    "velmora cannot be imported in a sub-interpreter: it runs in the main interpreter only");
    return false;
}

int (*g_binding_exec)(PyObject*) = nullptr;

int exec_in_main_interpreter(PyObject* module) { return in_main_interpreter() ? g_binding_exec(module) : -1; }

}  // namespace

// Up to Python 3.12 the import calls this in the importing interpreter; 3.13 calls it in the main
// one and then runs the definition's exec function in the importing interpreter. Both are guarded.
extern "C" NB_EXPORT PyObject* PyInit__velmora_core() {
    if (!in_main_interpreter()) return nullptr;
    PyObject* def = velmora_init_module();
    if (def == nullptr) return nullptr;
    if (!PyObject_TypeCheck(def, &PyModuleDef_Type)) {
        PyErr_SetString(PyExc_ImportError, "velmora's binding layer made no module definition");
        return nullptr;
    }
    auto* exec_wrapper = reinterpret_cast<void*>(&exec_in_main_interpreter);
    bool guarded = false;
    for (PyModuleDef_Slot* slot = reinterpret_cast<PyModuleDef*>(def)->m_slots; slot->slot != 0; ++slot) {
        if (slot->slot != Py_mod_exec) continue;
        if (slot->value != exec_wrapper) {
            g_binding_exec = reinterpret_cast<int (*)(PyObject*)>(slot->value);
            slot->value = exec_wrapper;
        }
        guarded = true;
    }
    if (!guarded) {
        PyErr_SetString(PyExc_ImportError, "velmora's module definition has no exec function");
        return nullptr;
    }
    return def;
}
