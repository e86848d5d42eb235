// The Python class StmoHandle over a motion batch's completion slot (stmo/stmo_handle.hpp).
// Waits release the interpreter and wake in short slices for Ctrl-C (kit blocking helper).
#include <nanobind/stl/string.h>

#include "kit/fork.hpp"
#include "kit/time_util.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "stmo/stmo_py.hpp"

namespace velmora::stmo::py {

namespace {

struct HandleObject {
    StmoHandle handle;
};

// A handle of the parent process's (this one was forked since) is neither read nor waited on.
const StmoHandle& own(const HandleObject& self) {
    if (self.handle.inherited())
        raise_py_exception(StreamMotionError::forked_child(fork::inherited_text(
            "This StmoHandle", "its batch streams, if at all, in the parent process")));
    return self.handle;
}

// Raises what a batch that ended unsent raises; nothing for one sent, or still waiting.
void check_unsent(const StmoHandle& h) {
    if (auto e = h.ended(); e && e->kind != BatchEnd::Sent) raise_batch_end(*e);
}

// Waits up to `limit` (none: no limit); raises Timeout, or how the batch ended unsent.
void wait_py(const StmoHandle& h, time_util::WaitLimit limit) {
    const bool ended = vpy::wait_interruptible_for(limit, [&h](std::chrono::nanoseconds slice) { return h.wait_slice(slice); });
    if (!ended) raise_py_exception(StreamMotionError::timeout());
    check_unsent(h);
}

}  // namespace

void register_stmo_handle(nb::module_& m) {
    vpy::all_append(m, "StmoHandle");
    nb::class_<HandleObject> cls(m, "StmoHandle", nb::is_final());
    cls.def(
        "is_set", [](const HandleObject& self) { return own(self).is_set(); }, nb::sig("def is_set(self)"));
    cls.def(
        "get",
        [](const HandleObject& self) {
            check_unsent(own(self));
            if (!self.handle.is_set()) raise_py_exception(StreamMotionError::response_not_fulfilled());
        },
        nb::sig("def get(self)"));
    cls.def(
        "wait", [](const HandleObject& self) { wait_py(own(self), std::nullopt); }, nb::sig("def wait(self)"));
    cls.def(
        "wait_timeout",
        [](const HandleObject& self, nb::handle timeout_secs) {
            const double secs = vpy::to_f64(timeout_secs, "timeout_secs");
            const auto d = Duration::from_secs_f64(secs == 0.0 ? 0.0 : secs);  // -0 counts as 0
            if (!d) {
                vpy::raise_with_note(PyExc_ValueError,
                                     "timeout_secs must be a finite, non-negative number of seconds", "timeout_secs");
            }
            wait_py(own(self), d->as_nanos());
        },
        nb::arg("timeout_secs").none() = 10.0, nb::sig("def wait_timeout(self, timeout_secs=10.0)"));
    cls.def(
        "timestamp",
        [](const HandleObject& self) -> nb::object {
            auto t = own(self).completed_at();
            if (!t) return nb::none();
            const auto ns = t->count();
            return nb::float_(static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9);
        },
        nb::sig("def timestamp(self)"));
    cls.def("__str__", [](const HandleObject& self) {
        if (self.handle.inherited()) return std::string("StmoHandle(of the parent process)");
        return std::string("StmoHandle(fulfilled=") + (self.handle.is_set() ? "true" : "false") + ")";
    });
}

nb::object handle_to_py(StmoHandle h) { return nb::cast(HandleObject{std::move(h)}); }

StmoHandle handle_from_py(nb::handle h, const char* arg) { return vpy::to_class<HandleObject>(h, arg).handle; }

}  // namespace velmora::stmo::py
