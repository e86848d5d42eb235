#include "thread_util_py.hpp"

#include <nanobind/stl/string.h>
#include <pthread.h>

#include <stdexcept>

#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"

namespace velmora::thread_util::py {

void register_thread_config(nb::module_& m) {
    vpy::all_append(m, "ThreadConfig");
    nb::class_<ThreadConfig> cls(m, "ThreadConfig", "Configuration for thread scheduling and CPU affinity.");
    cls.def(nb::new_([](nb::handle priority, nb::handle cpu_affinity) {
                ThreadConfig c;
                c.priority = vpy::to_int<std::int32_t>(priority, "priority");
                if (!cpu_affinity.is_none())
                    c.cpu_affinity = vpy::to_int<std::uint64_t>(cpu_affinity, "cpu_affinity");
                return c;
            }),
            nb::arg("priority").none() = 0, nb::arg("cpu_affinity").none() = nb::none());
}

void register_internal(nb::module_& internal) {
    // Runs a named I/O thread that applies `config` (if any) and returns the kernel's name of it.
    internal.def(
        "run_configured_thread",
        [](const std::string& name, nb::handle config) {
            std::optional<ThreadConfig> cfg = optional_config_from_py(config, "config");
            std::string seen;
            vpy::without_gil([&] {
                std::thread t = spawn_io_thread(name, [&] {
                    if (cfg) cfg->configure_this_thread_print_failure();
                    char buf[64] = {0};
                    pthread_getname_np(pthread_self(), buf, sizeof buf);
                    seen = buf;
                });
                t.join();
            });
            return seen;
        },
        nb::arg("name"), nb::arg("config").none());

    // Runs a named I/O thread whose body throws std::runtime_error(message), and joins it.
    internal.def(
        "run_failing_thread",
        [](const std::string& name, const std::string& message) {
            vpy::without_gil([&] {
                std::thread t = spawn_io_thread(name, [&] { throw std::runtime_error(message); });
                t.join();
            });
        },
        nb::arg("name"), nb::arg("message"));
}

void register_exit_stops() {
    static bool registered = false;
    if (registered) return;
    // Runs after the interpreter's own finalization, when no Python code runs any more.
    registered = Py_AtExit([] { ThreadHandle::stop_threads_at_exit(kExitStopBound); }) == 0;
}

void stop_streams_when_multiprocessing_child_ends() {
    // Set in the process (fork generation) that registered; a forked child registers its own.
    static std::optional<std::uint32_t> registered_in;
    if (registered_in == fork::generation()) return;
    // multiprocessing.process is loaded in every process multiprocessing started.
    nb::object process = nb::module_::import_("sys").attr("modules").attr("get")("multiprocessing.process");
    if (process.is_none() || process.attr("parent_process")().is_none()) return;
    // Its exit finalizers run as the target ends, whichever way, before os._exit.
    nb::object stop = nb::cpp_function(
        [] { vpy::without_gil([] { ThreadHandle::stop_threads_at_exit(kExitStopBound); }); });
    nb::module_::import_("multiprocessing.util").attr("Finalize")(nb::none(), stop, nb::arg("exitpriority") = 0);
    registered_in = fork::generation();
}

std::optional<ThreadConfig> optional_config_from_py(nb::handle h, const char* arg) {
    return vpy::to_optional_class<ThreadConfig>(h, arg);
}

}  // namespace velmora::thread_util::py
