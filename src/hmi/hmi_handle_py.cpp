/*
 * Exposes HmiHandleGeneric to Python as the final class HmiHandle, which pairs a slot with a
 * PyCaster and its context pair. Each reading method first checks whether the slot was inherited
 * from a parent process. get, is_set and timestamp then read the slot at once. wait and
 * wait_timeout go through wait_py, which waits in interruptible slices and ends with one
 * zero-timeout read, so the result and its errors always come from the same call. A successful
 * reply is converted by the handle's caster on every call.
 */
#include "hmi/hmi_handle_py.hpp"

#include <string>

#include "hmi/errors_py.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/module.hpp"

namespace velmora::hmi {

namespace nb = nanobind;
using std::chrono::nanoseconds;

namespace {

// Negative, NaN or too large: ValueError from the binding kit. Waits are clamped to a century.
nanoseconds timeout_from_py(nb::handle h) {
    // The argument is read as a float number of seconds and checked as a duration before it
    // becomes nanoseconds, so the same limits apply to every caller of wait_timeout.
    return vpy::to_duration(vpy::to_f64(h, "timeout_secs"), "timeout_secs").as_nanos();
}

nb::object convert(const PyHmiHandle& h, Result<proto::Message>&& r) {
    proto::Message m = take(std::move(r));
    return h.caster(std::move(m), h.first, h.second);
}

}  // namespace

Result<proto::Message> wait_py(const HmiHandleGeneric& handle, nanoseconds timeout) {
    if (auto e = handle.inherited_error()) return std::move(*e);
    // The sliced wait runs only when there is something to wait for. A slot that is already set,
    // or a zero timeout, goes straight to the final read. The predicate reports whether a value
    // arrived within a slice, which lets the wait end before the full timeout.
    if (!handle.is_set() && timeout.count() > 0)
        vpy::wait_interruptible_for(timeout, [&](nanoseconds slice) { return handle.slot->wait_for(slice).has_value(); });
    // However the slices ended (a value, the timeout, or not run at all), this zero-timeout read
    // decides the outcome: the stored reply or error, or Timeout while the slot is still empty.
    return handle.wait_timeout(nanoseconds{0});
}

nb::object make_py_handle(HmiHandleGeneric handle, PyCaster caster, std::uint16_t first, std::uint16_t second) {
    return nb::cast(PyHmiHandle{std::move(handle), caster, first, second});
}

nb::object py_caster_null(proto::Message&&, std::uint16_t, std::uint16_t) { return nb::none(); }

nb::object py_caster_bit(proto::Message&& reply, std::uint16_t first, std::uint16_t second) {
    return nb::bool_(take(caster_bit(std::move(reply), first, second)));
}

nb::object py_caster_bits(proto::Message&& reply, std::uint16_t first, std::uint16_t second) {
    auto values = take(caster_bits(std::move(reply), first, second));
    nb::list out;
    for (bool v : values) out.append(nb::bool_(v));
    return out;
}

nb::object py_caster_word(proto::Message&& reply, std::uint16_t first, std::uint16_t second) {
    return nb::int_(take(caster_word(std::move(reply), first, second)));
}

nb::object py_caster_words(proto::Message&& reply, std::uint16_t first, std::uint16_t second) {
    auto values = take(caster_words(std::move(reply), first, second));
    nb::list out;
    for (std::int16_t v : values) out.append(nb::int_(v));
    return out;
}

void register_handle(nb::module_& m) {
    vpy::all_append(m, "HmiHandle");
    // The runner retires a request left without a reply for kRetireAfter, and gives up one the
    // controller has passed over; say so where callers wait.
    static const std::string retire_note =
        "A request whose reply has not come " + std::to_string(kRetireAfter.count()) +
        " seconds after it was sent is retired: its wait then raises TimeoutError, and a reply that "
        "comes later is dropped. The controller answers requests in the order they were sent, so a "
        "request whose reply has not come when a later request's does raises TimeoutError at once. "
        "TimeoutError for a request that was sent does not tell whether the controller carried it out, "
        "nor does \"HMI: Frame decode error\" or \"HMI: Not connected\": a write may still take effect "
        "later, so do not repeat a command believing it failed.";
    // wait takes no timeout argument: it passes 100000 seconds to wait_py, and its docstring
    // states that same figure.
    static const std::string wait_doc = "Waits up to 100000 seconds for the reply and returns its value.\n" + retire_note;
    static const std::string wait_timeout_doc =
        "Waits up to timeout_secs seconds for the reply and returns its value.\n" + retire_note;
    // is_final keeps Python code from subclassing HmiHandle.
    nb::class_<PyHmiHandle> cls(m, "HmiHandle", nb::is_final());
    cls.def("get", [](const PyHmiHandle& h) { return convert(h, h.handle.get()); }, nb::sig("def get(self)"));
    cls.def(
        "wait", [](const PyHmiHandle& h) { return convert(h, wait_py(h.handle, std::chrono::seconds(100000))); },
        nb::sig("def wait(self)"), wait_doc.c_str());
    cls.def(
        "wait_timeout",
        [](const PyHmiHandle& h, nb::handle timeout_secs) {
            return convert(h, wait_py(h.handle, timeout_from_py(timeout_secs)));
        },
        nb::arg("timeout_secs").none(), nb::sig("def wait_timeout(self, timeout_secs)"), wait_timeout_doc.c_str());
    cls.def(
        "is_set",
        [](const PyHmiHandle& h) {
            // is_set and timestamp do not go through HmiHandleGeneric::get or wait_timeout, so
            // they make the inherited-slot check themselves before touching the slot.
            if (auto e = h.handle.inherited_error()) raise_py_exception(*e);
            return h.handle.is_set();
        },
        nb::sig("def is_set(self)"));
    cls.def(
        "timestamp",
        [](const PyHmiHandle& h) -> nb::object {
            if (auto e = h.handle.inherited_error()) raise_py_exception(*e);
            auto at = h.handle.timestamp();
            if (!at) return nb::none();
            // Whole seconds and the nanosecond remainder are converted separately, so the
            // sub-second part keeps its digits before it is scaled. For example, 1234567890123 ns
            // becomes 1234.0 + 0.567890123.
            return nb::float_(static_cast<double>(at->count() / 1'000'000'000) +
                              static_cast<double>(at->count() % 1'000'000'000) / 1e9);
        },
        nb::sig("def timestamp(self)"));
    vpy::def_class_getitem(cls);
}

}  // namespace velmora::hmi
