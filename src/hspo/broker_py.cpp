// Python functions of the HSPO broker: initialize_broker, destroy_broker, has_broker_errored.
// Each takes the broker lock without the interpreter, so a slow start never stalls Python.
#include "hspo/broker_py.hpp"

#include "hspo/broker.hpp"
#include "hspo/errors_py.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "thread_util_py.hpp"

namespace velmora::hspo::py {

// Each function's name goes into the module's __all__ just before it is defined, so the three
// appear there in registration order.
void register_broker_functions(nb::module_& m) {
    vpy::all_append(m, "initialize_broker");
    m.def(
        "initialize_broker",
        [](nb::handle listen_on, nb::handle thread_config) {
            // Both arguments are converted before the address is parsed, so a wrong type fails
            // with its own message ahead of the format check.
            std::string text = vpy::to_str(listen_on, "listen_on");
            auto tc = thread_util::py::optional_config_from_py(thread_config, "thread_config");
            auto addr = SocketAddress::parse(text);
            if (!addr) vpy::raise(PyExc_ValueError, "Invalid SocketAddr format for listen_on");
            // Stays zero unless initialize_broker stores a system error; a failure that leaves it
            // zero raises the plain NetworkError.
            int why = 0;
            // The interpreter is released because initialize_broker waits on the broker lock until
            // the thread's setup has finished. AlreadyRunning falls through and returns None,
            // which is what makes a second call a no-op.
            auto r = vpy::without_gil([&] { return initialize_broker(*addr, tc, &why); });
            if (r == BrokerStart::Failed) raise_start_failure(why);
        },
        nb::arg("listen_on").none(), nb::arg("thread_config").none() = nb::none(),
        nb::sig("def initialize_broker(listen_on, thread_config=None)"),
        "Initializes the global HSPO broker, binding a socket to `listen_on` and spawning a background listener "
        "thread.\n\nThis must be called before creating any [`HspoReceiver`]. Calling it again after "
        "initialization is a no-op.");

    vpy::all_append(m, "destroy_broker");
    m.def(
        "destroy_broker",
        [](nb::handle wait_for_thread) {
            bool wait = vpy::to_bool(wait_for_thread, "wait_for_thread");
            // With wait true this can block until the broker thread exits, so it also runs without
            // the interpreter.
            vpy::without_gil([&] { destroy_broker(wait); });
        },
        nb::arg("wait_for_thread").none() = true, nb::sig("def destroy_broker(wait_for_thread=True)"),
        "Shuts down the global HSPO broker\n\nIf `wait_for_thread` is `true`, this will block until the broker "
        "thread has fully exited.");

    vpy::all_append(m, "has_broker_errored");
    m.def(
        "has_broker_errored", [] { return vpy::without_gil([] { return has_broker_errored(); }); },
        nb::sig("def has_broker_errored()"),
        "Checks if the HSPO broker thread has encountered an error.\nIf this returns `true`, the broker is likely "
        "non-functional and should be destroyed and re-initialized.");
}

void register_broker_internal(nb::module_ internal) {
    internal.def("hspo_broker_stats", []() -> nb::object {
        // The shared pointer keeps the counters alive even if the broker is destroyed while the
        // dictionary is built; None means no broker is running.
        auto s = vpy::without_gil([] { return broker_stats(); });
        if (!s) return nb::none();
        nb::dict d;
        // Each counter is loaded separately while the thread may still be writing, so the values
        // need not form one consistent snapshot.
        d["datagrams"] = s->datagrams.load();
        d["packets"] = s->packets.load();
        d["stale"] = s->stale.load();
        d["dropped_oldest"] = s->dropped_oldest.load();
        d["poll_timeout_us"] = s->poll_timeout_us.load();
        d["receivers"] = s->receivers.load();
        d["wakeups"] = s->wakeups.load();
        return d;
    });
}

}  // namespace velmora::hspo::py
