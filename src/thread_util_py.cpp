#include "thread_util_py.hpp"

#include "py_util.hpp"

namespace velmora::thread_util::py {

void register_thread_config(nb::module_& m) {
    velmora::py::all_append(m, "ThreadConfig");
    nb::class_<ThreadConfig> cls(m, "ThreadConfig", "Configuration for thread scheduling and CPU affinity.");
    cls.def(nb::new_([](nb::handle priority, nb::handle cpu_affinity) {
                ThreadConfig c;
                c.priority = velmora::py::to_int<std::int32_t>(priority, "priority");
                if (!cpu_affinity.is_none())
                    c.cpu_affinity = velmora::py::to_int<std::uint64_t>(cpu_affinity, "cpu_affinity");
                return c;
            }),
            nb::arg("priority").none() = 0, nb::arg("cpu_affinity").none() = nb::none());
}

std::optional<ThreadConfig> optional_config_from_py(nb::handle h, const char* arg) {
    return velmora::py::to_optional_class<ThreadConfig>(h, arg);
}

}  // namespace velmora::thread_util::py
