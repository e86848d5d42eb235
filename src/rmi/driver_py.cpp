// Python classes of the RMI driver: RmiDriver, RmiDriverConfig, RmiHandle, RmiHandleQueue.
// Every blocking call (socket, join, slot wait) waits through py::interruptible_wait: without the
// GIL, keeping the object's borrow guard, and woken often enough for Ctrl-C to raise
// KeyboardInterrupt at once (the request stays with its handle). The runner never touches Python.
#include "rmi/driver_py.hpp"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "py/blocking.hpp"
#include "py/box.hpp"
#include "py/property_types.hpp"
#include "py/borrow.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "rmi/driver.hpp"
#include "rmi/errors_py.hpp"
#include "rmi/packet_py.hpp"
#include "rmi/communication_py.hpp"
#include "thread_util_py.hpp"
#include "kit/fork.hpp"
#include "kit/time_util.hpp"

namespace velmora::rmi {

namespace nb = nanobind;

namespace {

// Set by register_driver_classes before any class is registered. response_class looks names up in
// it only when a handle is made, so a response class need only be in the submodule by then.
nb::handle g_rmi_module;  // the `rmi` submodule, for response classes looked up by name

// Python box around the core configuration. Its property setters go through the checked set_*
// calls, so a rejected value raises and leaves the field as it was.
struct PyRmiDriverConfig {
    RmiDriverConfig cfg;
};

// In a forked child, a driver whose connection was made before the fork, or that a call was
// inside at the fork, is the parent's (py/borrow.hpp); so is a handle queue a wait was inside.
constexpr vpy::ForkedOwner kDriverOwner{kForkedWhat, fork::kConnectHereAdvice};
// Owner text for a queue that a wait was inside at the fork. The wait belongs to the parent, so
// its handles can only be answered there.
constexpr vpy::ForkedOwner kQueueOwner{"This RmiHandleQueue",
                                       "its requests were sent, and are answered, in the parent process"};

// Python object behind RmiDriver: the core driver plus the borrow flag that guards concurrent
// calls and tells whether the connection belongs to a parent process after a fork.
struct PyRmiDriver {
    explicit PyRmiDriver(RmiDriverConfig cfg) : core(std::move(cfg)) {}
    // A driver inherited across a fork must not end or send on the parent's socket. It only lets
    // the connection go, with Disconnected as the reason.
    ~PyRmiDriver() {
        if (flag.inherited()) {
            (void)core.let_go(RmiError::disconnected());
            return;
        }
        // The session's end waits a short while for the controller's FRC_Disconnect reply; other
        // Python threads run meanwhile. During finalization (holds_gil() false) it waits with the
        // lock kept: no other thread may take it then.
        if (vpy::holds_gil()) {
            // The end of the session waits briefly for the FRC_Disconnect reply. Releasing the GIL
            // first lets other Python threads run during that wait.
            vpy::without_gil([&] { core.end_connection(); });
        } else {
            core.end_connection();
        }
    }
    RmiDriver core;
    vpy::BorrowFlag flag{kDriverOwner};
};

// A handle together with the class its reply is converted to. For send that class is the request's
// counterpart; for disconnect and send_full_reset it is a named response class.
struct PyRmiHandle {
    RmiHandleGeneric handle;
    nb::object cls;  // the response class replies are converted with
};

// Every handle pushed must share the class taken from the first push. Until that push, cls stays
// None and conversions through the queue raise ValueError.
struct PyRmiHandleQueue {
    RmiQueueGeneric queue;
    nb::object cls;  // None until the first push
    vpy::BorrowFlag flag{kQueueOwner};
};

// Unwraps a Result for Python. An error is raised as its Python exception, so the value is moved
// out only on success.
template <typename T>
T take(Result<T>&& r) {
    if (!r.ok()) raise_py_exception(r.error());
    return std::move(r.value());
}

// Turns a setter's optional error into a raised exception. No error means the assignment
// succeeded.
void check(const std::optional<RmiError>& e) {
    if (e) raise_py_exception(*e);
}

// --- RmiDriverConfig conversions ---------------------------------------------------------------

std::vector<SoftwareOptions> options_from_py(nb::handle h, const char* arg) {
    // A str is a Python sequence too. It is refused here so that "abc" is not iterated character
    // by character into options.
    if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()))
        vpy::raise_with_note(PyExc_TypeError, "'" + vpy::py_type_name(h) + "' object cannot be converted to 'Sequence'",
                             arg);
    std::vector<SoftwareOptions> out;
    // Each item is converted with the same argument note, so a bad element is reported under the
    // setting's name.
    vpy::for_each_item(h, nullptr, [&](nb::handle item) { out.push_back(software_option_from_py(item, arg)); });
    return out;
}

// buffer_cnt as an int 0..255 (0 is refused by the configuration itself, with its own text); a
// value past the u8 range names the setting and its range.
std::uint8_t buffer_cnt_from_py(nb::handle h, const char* arg) {
    // Any conversion failure, such as a float or a non-number, is raised with the argument's name
    // as its note.
    const std::int64_t v = vpy::with_note(arg, [&] { return vpy::to_i64(h, nullptr); });
    // Only the u8 range is checked here. For example, 256 or -1 raise OverflowError, while 0
    // passes through so the configuration refuses it with its own message.
    if (v < 0 || v > 255)
        vpy::raise_with_note(PyExc_OverflowError, "buffer_cnt must be from 1 to 255, got " + std::to_string(v), arg);
    return static_cast<std::uint8_t>(v);
}

// heartbeat_secs: None, or a number (its range is the configuration's to check).
std::optional<double> heartbeat_from_py(nb::handle h, const char* arg) {
    // None means no heartbeat. Any other value must convert to a float, and its sign and size are
    // left to the configuration's checks.
    if (h.is_none()) return std::nullopt;
    return vpy::to_f64(h, arg);
}

nb::list options_to_py(const std::vector<SoftwareOptions>& v) {
    nb::list out;
    for (auto o : v) out.append(software_option_to_py(o));
    return out;
}

// Replaces a property by the same one carrying a docstring.
void set_property_doc(nb::handle cls, const char* name, const char* doc) {
    // The property's getter, setter and deleter are reused as they are. Only the docstring
    // changes, and the property is set back on the class under the same name.
    nb::object prop = nb::getattr(cls, name);
    nb::object builtins = nb::module_::import_("builtins");
    nb::setattr(cls, name, builtins.attr("property")(prop.attr("fget"), prop.attr("fset"), prop.attr("fdel"), doc));
}

// --- replies -----------------------------------------------------------------------------------

nb::object convert(const ResponsePacket& packet, nb::handle cls) {
    // cls is invalid or None for a queue that nothing was pushed to. Without a class there is no
    // way to build a reply object.
    if (!cls.is_valid() || cls.is_none())
        vpy::raise(PyExc_ValueError, "Cannot convert packet to Python object without a known type");
    // A registered response class has a native maker, and its conversion runs without calling back
    // into Python.
    if (ResponseMaker make = find_response_class(cls)) return make(packet);
    // The class's own from_response_packet runs as the caller's code: what this call made for it
    // stays held here should the exiting interpreter end the thread in there.
    nb::object from = cls.attr("from_response_packet");
    nb::object arg = response_packet_into_py(packet);
    nb::object made;
    // Other classes run their own from_response_packet. A null result from the call means a Python
    // exception is pending, so it is rethrown as python_error.
    vpy::run_callers_code([&] {
        made = nb::steal(PyObject_CallOneArg(from.ptr(), arg.ptr()));
        if (!made.is_valid()) throw nb::python_error();
    });
    return made;
}

// A slot's value as Python sees it: the reply as an object of `cls`, or the stored error raised.
nb::object convert_value(const ResponseOrError& v, nb::handle cls) {
    // A stored error is raised instead of converted. Only a Response alternative reaches convert.
    if (const auto* e = std::get_if<ResponseOrError::Error>(&v.v)) raise_py_exception(e->error);
    return convert(std::get<ResponseOrError::Response>(v.v).reply, cls);
}

// A handle's value once set, or Timeout raised when `deadline` passes first.
nb::object wait_and_convert(const RmiHandleGeneric& h, Deadline deadline, nb::handle cls) {
    // A handle from the parent process raises its inherited error before any wait, so nothing
    // waits on a slot this process can never fill.
    check(h.inherited_error());
    // wait_value returns null only when the deadline passes with the slot still unset, and that
    // case becomes Timeout.
    const ResponseOrError* v = h.wait_value(deadline, vpy::interruptible_wait());
    if (v == nullptr) raise_py_exception(RmiError::timeout());
    return convert_value(*v, cls);
}

WaitLimit limit_from_py(nb::handle h) {
    // timeout_secs goes through seconds_to_timeout, so its range rules apply to every *_timeout
    // method.
    return time_util::seconds_to_timeout(vpy::to_f64(h, "timeout_secs"));
}

// Wraps a core handle and its response class in a fresh RmiHandle instance.
nb::object make_handle(RmiHandleGeneric h, nb::object cls) {
    return vpy::new_instance(PyRmiHandle{std::move(h), std::move(cls)});
}

// Looks the class up by name in the rmi submodule each time it is called.
nb::object response_class(const char* name) { return g_rmi_module.attr(name); }

// --- registration ------------------------------------------------------------------------------

void register_driver(nb::module_& m) {
    vpy::all_append(m, "RmiDriver");
    // The class is final and its Python docstring is empty.
    nb::class_<PyRmiDriver> cls(m, "RmiDriver", "", nb::is_final());
    cls.def(
        "__init__",
        [](PyRmiDriver* self, nb::handle config) {
            // The binding lets None through, so every check of the argument, None included,
            // happens in to_class under the name "config".
            RmiDriverConfig cfg = vpy::to_class<PyRmiDriverConfig>(config, "config").cfg;
            // Constructs the driver in the storage nanobind allocated for self.
            new (self) PyRmiDriver(std::move(cfg));
        },
        nb::arg("config").none(), nb::sig("def __init__(self, config)"));
    cls.def(
        "connect",
        [](PyRmiDriver& self, nb::handle thread_config) {
            // An exclusive borrow holds for the whole handshake, so no other call on this driver
            // runs while it connects.
            auto guard = self.flag.borrow_mut();
            auto tc = thread_util::py::optional_config_from_py(thread_config, "thread_config");
            // bind_after is given holds_connection as its test. disconnect undoes this with
            // unbind.
            auto bound = self.flag.bind_after([&] { return self.core.holds_connection(); });
            thread_util::py::stop_streams_when_multiprocessing_child_ends();
            // The handshake blocks only through the interruptible wait, so Ctrl-C can interrupt it
            // while the GIL is released.
            auto r = self.core.connect(tc, vpy::interruptible_wait());
            return proto::connect_response_to_py(take(std::move(r)));
        },
        nb::arg("thread_config").none() = nb::none(), nb::sig("def connect(self, thread_config=None)"));
    cls.def(
        "disconnect",
        [](PyRmiDriver& self) {
            // This borrow is allowed even in a forked child, so the parent's connection can be
            // released there.
            auto guard = self.flag.borrow_mut_even_inherited();
            nb::object cls = response_class("FrcDisconnectResponse");
            if (guard.inherited()) {
                // In a child nothing is sent. The returned handle holds ForkedChild with the
                // flag's inherited text, and the flag is unbound so the driver can connect anew.
                auto h = self.core.let_go(RmiError::forked_child(self.flag.inherited_text()));
                self.flag.unbind();
                return make_handle(std::move(h), std::move(cls));
            }
            auto r = self.core.disconnect(vpy::interruptible_wait());
            // unbind runs before take, so the flag is unbound even when disconnect returns an
            // error that take then raises.
            self.flag.unbind();
            return make_handle(take(std::move(r)), std::move(cls));
        },
        nb::sig("def disconnect(self)"));
    cls.def(
        "send",
        [](PyRmiDriver& self, nb::handle packet) {
            // A shared borrow, so sends can run alongside other shared borrows of the same driver.
            auto guard = self.flag.borrow();
            nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(packet.ptr())));
            std::optional<SendPacket> sp;
            nb::object counterpart;
            // Registered request classes convert natively and know their counterpart. Any other
            // object must provide into_send_packet, and its type must provide
            // counterpart_typeinfo.
            if (const RequestClass* known = find_request_class(type)) {
                sp = known->to_packet(packet);
                counterpart = nb::borrow(known->counterpart());
            } else {
                sp = send_packet_from_py(packet.attr("into_send_packet")(), nullptr);
                counterpart = type.attr("counterpart_typeinfo")();
            }
            // The counterpart must be a type before anything is queued. A bad counterpart
            // therefore raises TypeError without sending the packet.
            if (!PyType_Check(counterpart.ptr()))
                vpy::raise(PyExc_TypeError, "'" + vpy::py_type_name(counterpart) + "' object cannot be converted to 'PyType'");
            return make_handle(take(self.core.send_generic(std::move(*sp))), std::move(counterpart));
        },
        nb::arg("packet").none(), nb::sig("def send(self, packet)"));
    cls.def(
        "send_full_reset",
        [](PyRmiDriver& self) {
            auto guard = self.flag.borrow();
            nb::object cls = response_class("FrcResetResponse");
            // The three requests and the waits for the first two happen inside this call. Only the
            // handle of the last FRC_Reset comes back.
            auto r = self.core.send_full_reset(vpy::interruptible_wait());
            return make_handle(take(std::move(r)), std::move(cls));
        },
        nb::sig("def send_full_reset(self)"));
    cls.def(
        "version",
        [](PyRmiDriver& self) -> nb::object {
            // Raises in a forked child rather than reporting the parent's controller version.
            self.flag.refuse_inherited();
            auto v = self.core.version();
            // None when no connection reports a version. Otherwise the result is a (major, minor)
            // tuple of ints.
            if (!v) return nb::none();
            return nb::make_tuple(static_cast<int>(v->first), static_cast<int>(v->second));
        },
        nb::sig("def version(self)"));
    cls.def(
        "is_connected",
        [](PyRmiDriver& self) { return !self.flag.inherited() && self.core.is_connected(); },
        nb::sig("def is_connected(self)"));
    cls.def(
        "has_connection_errored",
        [](PyRmiDriver& self) { return !self.flag.inherited() && self.core.has_connection_errored(); },
        nb::sig("def has_connection_errored(self)"));
}

void register_config(nb::module_& m) {
    vpy::all_append(m, "RmiDriverConfig");
    nb::class_<PyRmiDriverConfig> cls(m, "RmiDriverConfig", "Connection settings for an [`RmiDriver`].",
                                      nb::is_final());
    // Arguments are converted in signature order, address first and heartbeat last. A conversion
    // error is raised before create runs its own checks.
    cls.def(nb::new_([](nb::handle address, nb::handle expected_major_version, nb::handle software_options,
                        nb::handle buffer_cnt, nb::handle timeout_secs, nb::handle heartbeat_secs) {
                IpAddress a = vpy::ip_address_from_py(address, "address");
                auto major = vpy::to_int<std::uint8_t>(expected_major_version, "expected_major_version");
                std::vector<SoftwareOptions> opts;
                // None for software_options gives an empty list.
                if (!software_options.is_none()) opts = options_from_py(software_options, "software_options");
                auto cnt = buffer_cnt_from_py(buffer_cnt, "buffer_cnt");
                double secs = vpy::to_f64(timeout_secs, "timeout_secs");
                auto heartbeat = heartbeat_from_py(heartbeat_secs, "heartbeat_secs");
                // create checks buffer_cnt, then the time-out, then the heartbeat. The first
                // failure is raised.
                return PyRmiDriverConfig{
                    take(RmiDriverConfig::create(a, major, std::move(opts), cnt, secs, heartbeat))};
            }),
            nb::arg("address").none(), nb::arg("expected_major_version").none() = 7,
            nb::arg("software_options").none() = nb::none(), nb::arg("buffer_cnt").none() = 8,
            nb::arg("timeout_secs").none() = 2.0, nb::arg("heartbeat_secs").none() = nb::none());
    vpy::def_prop_rw(
        cls, "address", [](const PyRmiDriverConfig& c) { return c.cfg.address.to_string(); },
        [](PyRmiDriverConfig& c, nb::handle v) { check(c.cfg.set_address(vpy::to_str(v, nullptr))); });
    vpy::def_prop_rw(
        cls, "expected_major_version", [](const PyRmiDriverConfig& c) { return static_cast<int>(c.cfg.expected_major_version); },
        [](PyRmiDriverConfig& c, nb::handle v) { c.cfg.expected_major_version = vpy::to_int<std::uint8_t>(v, nullptr); });
    vpy::def_prop_rw(
        cls, "software_options", [](const PyRmiDriverConfig& c) { return options_to_py(c.cfg.software_options); },
        [](PyRmiDriverConfig& c, nb::handle v) { c.cfg.software_options = options_from_py(v, nullptr); });
    vpy::def_prop_rw(
        cls, "buffer_cnt", [](const PyRmiDriverConfig& c) { return static_cast<int>(c.cfg.buffer_cnt); },
        [](PyRmiDriverConfig& c, nb::handle v) { check(c.cfg.set_buffer_cnt(buffer_cnt_from_py(v, nullptr))); });
    vpy::def_prop_rw(
        cls, "timeout_secs", [](const PyRmiDriverConfig& c) { return c.cfg.timeout.as_secs_f64(); },
        [](PyRmiDriverConfig& c, nb::handle v) { check(c.cfg.set_timeout_secs(vpy::to_f64(v, nullptr))); });
    vpy::def_prop_rw(
        cls, "heartbeat_secs",
        [](const PyRmiDriverConfig& c) -> nb::object {
            // An unset heartbeat reads back as None. Otherwise it reads back as float seconds.
            if (!c.cfg.heartbeat) return nb::none();
            return nb::float_(c.cfg.heartbeat->as_secs_f64());
        },
        [](PyRmiDriverConfig& c, nb::handle v) { check(c.cfg.set_heartbeat_secs(heartbeat_from_py(v, nullptr))); });
    // These calls record the getter and setter types used in the class's signatures and stubs.
    vpy::note_property(cls, "address", "str", "str");
    vpy::note_property<std::uint8_t>(cls, "expected_major_version", true);
    vpy::note_property(cls, "software_options", "list[SoftwareOptions]", "Sequence[SoftwareOptions]");
    vpy::note_property<std::uint32_t>(cls, "buffer_cnt", true);
    vpy::note_property<double>(cls, "timeout_secs", true);
    vpy::note_property<std::optional<double>>(cls, "heartbeat_secs", true);
    // The docstrings are attached after note_property, through set_property_doc, which keeps the
    // existing accessors.
    set_property_doc(cls, "expected_major_version", "Minimum RMI major version the controller must report at connect.");
    set_property_doc(cls, "software_options", "Installed software options, used to validate feature-gated packet fields.");
    set_property_doc(cls, "buffer_cnt",
                     "Maximum number of instructions waiting for completion before further ones are held back.");
    set_property_doc(cls, "heartbeat_secs",
                     "None, or seconds without a byte from the controller after which FRC_GetStatus is sent (or "
                     "another read, while an FRC_GetStatus waits unanswered); the connection ends after twice as "
                     "long. Keep it no shorter than the slowest reply waited for.");
}

void register_handle(nb::module_& m) {
    vpy::all_append(m, "RmiHandle");
    nb::class_<PyRmiHandle> cls(m, "RmiHandle", nb::is_final());
    cls.def(
        "is_set",
        [](const PyRmiHandle& h) {
            // Every handle method except wait first raises a handle's inherited error; wait checks
            // it inside wait_and_convert.
            check(h.handle.inherited_error());
            return h.handle.is_set();
        },
        nb::sig("def is_set(self)"));
    cls.def(
        "get",
        [](const PyRmiHandle& h) {
            check(h.handle.inherited_error());
            // Never waits. An unset slot raises ResponseNotFulfilled, and a set one is converted
            // or has its error raised.
            const ResponseOrError* v = h.handle.slot->value_if_set();
            if (v == nullptr) raise_py_exception(RmiError::response_not_fulfilled());
            return convert_value(*v, h.cls);
        },
        nb::sig("def get(self)"));
    cls.def(
        "wait",
        [](const PyRmiHandle& h) {
            // Effectively unbounded: the deadline lies 100000 s, about 27.8 hours, ahead.
            return wait_and_convert(h.handle, deadline_after(std::chrono::seconds(100000)), h.cls);
        },
        nb::sig("def wait(self)"));
    cls.def(
        "wait_timeout",
        [](const PyRmiHandle& h, nb::handle timeout_secs) {
            // Raises Timeout when the given number of seconds passes before the reply is set.
            return wait_and_convert(h.handle, deadline_after(limit_from_py(timeout_secs)), h.cls);
        },
        nb::arg("timeout_secs").none(), nb::sig("def wait_timeout(self, timeout_secs)"));
    cls.def(
        "timestamp",
        [](const PyRmiHandle& h) -> nb::object {
            check(h.handle.inherited_error());
            // None while unset. The time stored with the value is split into whole seconds and the
            // remainder before the float is built, so 1'500'000'123 gives 1 + 0.500000123.
            const ResponseOrError* v = h.handle.slot->value_if_set();
            if (v == nullptr) return nb::none();
            auto at = v->at();
            return nb::float_(static_cast<double>(at.count() / 1'000'000'000) +
                              static_cast<double>(at.count() % 1'000'000'000) / 1e9);
        },
        nb::sig("def timestamp(self)"));
    // Lets RmiHandle[...] be written in type annotations.
    vpy::def_class_getitem(cls);
}

void register_queue(nb::module_& m) {
    vpy::all_append(m, "RmiHandleQueue");
    nb::class_<PyRmiHandleQueue> cls(m, "RmiHandleQueue", nb::is_final());
    // A new queue is empty and has no class yet.
    cls.def(
        "__init__", [](PyRmiHandleQueue* self) { new (self) PyRmiHandleQueue{RmiQueueGeneric{}, nb::none()}; },
        nb::sig("def __init__(self)"));
    cls.def(
        "push",
        [](PyRmiHandleQueue& q, nb::handle handle) {
            auto guard = q.flag.borrow_mut();
            // An exact RmiHandle is taken directly. Anything else goes through to_class, which
            // reports under "handle".
            PyRmiHandle* exact = vpy::exact_instance<PyRmiHandle>(handle);
            PyRmiHandle& h = exact ? *exact : vpy::to_class<PyRmiHandle>(handle, "handle");
            // Classes are compared by __name__ only when the objects differ. Two distinct classes
            // with the same name are therefore accepted.
            if (!q.cls.is_none() && !q.cls.is(h.cls)) {
                std::string want = nb::cast<std::string>(nb::str(q.cls.attr("__name__")));
                std::string got = nb::cast<std::string>(nb::str(h.cls.attr("__name__")));
                if (want != got)
                    vpy::raise(PyExc_TypeError, "Mismatched response handle types: expected " + want + ", got " + got);
            } else if (q.cls.is_none()) {
                // The first push fixes the queue's class for every later conversion.
                q.cls = h.cls;
            }
            // Only the core handle is stored. Its class lives once, in q.cls.
            q.queue.push(h.handle);
        },
        nb::arg("handle").none(), nb::sig("def push(self, handle)"));
    cls.def(
        "packet_into_py",
        [](PyRmiHandleQueue& q, nb::handle packet) {
            auto guard = q.flag.borrow();
            // The packet is converted with the queue's class, so it raises ValueError until
            // something has been pushed.
            ResponsePacket p = response_packet_from_py(packet, "packet");
            return convert(p, q.cls);
        },
        nb::arg("packet").none(), nb::sig("def packet_into_py(self, packet)"));
    cls.def(
        "handles",
        [](PyRmiHandleQueue& q) {
            auto guard = q.flag.borrow();
            nb::list out;
            // An empty queue has no class, and an empty list is returned for it.
            if (q.cls.is_none()) return out;
            // Each entry is wrapped in a new RmiHandle carrying the queue's class.
            for (std::size_t k = 0; k < q.queue.size(); ++k) out.append(make_handle(q.queue[k], q.cls));
            return out;
        },
        nb::sig("def handles(self)"));
    cls.def(
        "responses",
        [](PyRmiHandleQueue& q) {
            auto guard = q.flag.borrow();
            nb::list out;
            for (std::size_t k = 0; k < q.queue.size(); ++k) {
                const RmiHandleGeneric& h = q.queue[k];
                // Entries from the parent process, unset entries and stored errors are skipped
                // without raising. Only replies are returned, in queue order.
                if (h.slot->inherited()) continue;
                const ResponseOrError* v = h.slot->value_if_set();
                if (v == nullptr) continue;
                if (const auto* r = std::get_if<ResponseOrError::Response>(&v->v)) out.append(convert(r->reply, q.cls));
            }
            return out;
        },
        nb::sig("def responses(self)"));
    // Collects converted replies in queue order as wait_each reports them. Any error it returns is
    // raised after the list is built.
    auto wait_all = [](PyRmiHandleQueue& q, WaitLimit limit) {
        auto guard = q.flag.borrow();
        nb::list out;
        check(q.queue.wait_each(limit, [&](const ResponsePacket& p) { out.append(convert(p, q.cls)); },
                                vpy::interruptible_wait()));
        return out;
    };
    // nullopt means no limit, so the call waits for every entry.
    cls.def("wait_all", [wait_all](PyRmiHandleQueue& q) { return wait_all(q, std::nullopt); },
            nb::sig("def wait_all(self)"));
    cls.def(
        "wait_all_timeout",
        [wait_all](PyRmiHandleQueue& q, nb::handle timeout_secs) { return wait_all(q, limit_from_py(timeout_secs)); },
        nb::arg("timeout_secs").none(), nb::sig("def wait_all_timeout(self, timeout_secs)"));
    auto wait_next = [](PyRmiHandleQueue& q, WaitLimit limit) {
        auto guard = q.flag.borrow();
        // The entry is chosen before the interpreter is released, so "not set when called" means
        // not set before any other Python thread could run.
        Deadline deadline = deadline_after(limit);
        const RmiHandleGeneric* next = q.queue.first_unset();
        // Raises ResponseNotFulfilled when no entry is left unset, including for an empty queue.
        if (next == nullptr) raise_py_exception(RmiError::response_not_fulfilled());
        return wait_and_convert(*next, deadline, q.cls);
    };
    cls.def("wait_next", [wait_next](PyRmiHandleQueue& q) { return wait_next(q, std::nullopt); },
            nb::sig("def wait_next(self)"));
    cls.def(
        "wait_next_timeout",
        [wait_next](PyRmiHandleQueue& q, nb::handle timeout_secs) { return wait_next(q, limit_from_py(timeout_secs)); },
        nb::arg("timeout_secs").none(), nb::sig("def wait_next_timeout(self, timeout_secs)"));
    cls.def(
        "all_set",
        [](PyRmiHandleQueue& q) {
            auto guard = q.flag.borrow();
            // Reports all_set without waiting or converting anything.
            return q.queue.all_set();
        },
        nb::sig("def all_set(self)"));
    cls.def(
        "prune",
        [](PyRmiHandleQueue& q) {
            auto guard = q.flag.borrow_mut();
            // prune and clear change the queue, so they take the exclusive borrow.
            q.queue.prune();
        },
        nb::sig("def prune(self)"));
    cls.def(
        "raise_errors",
        [](PyRmiHandleQueue& q) {
            auto guard = q.flag.borrow();
            // A zero limit makes this a check without waiting. The reply callback discards every
            // packet.
            auto e = q.queue.wait_each(std::chrono::nanoseconds{0}, [](const ResponsePacket&) {});
            if (!e) return;
            auto kind = e->kind();
            // Errors of kind ResponseNotFulfilled or Timeout are not raised here, so only other
            // kinds of stored error reach Python.
            if (kind == RmiError::Kind::ResponseNotFulfilled || kind == RmiError::Kind::Timeout) return;
            raise_py_exception(*e);
        },
        nb::sig("def raise_errors(self)"));
    cls.def(
        "clear",
        [](PyRmiHandleQueue& q) {
            auto guard = q.flag.borrow_mut();
            q.queue.clear();
        },
        nb::sig("def clear(self)"));
    vpy::def_class_getitem(cls);
}

// Internal entry points for the tests.
void register_internal() {
    nb::module_ internal = vpy::internal_module();
    // Returns an empty dict without a connection. Otherwise it holds a snapshot of the runner's
    // counters.
    internal.def("rmi_runner_stats", [](nb::handle driver) {
        auto& d = vpy::to_class<PyRmiDriver>(driver, "driver");
        nb::dict out;
        auto stats = d.core.runner_stats();
        if (!stats) return out;
        // Relaxed loads are enough for a test readout, but the counters are not read as one
        // consistent set.
        out["polls"] = stats->polls.load(std::memory_order_relaxed);
        out["sends"] = stats->sends.load(std::memory_order_relaxed);
        out["recvs"] = stats->recvs.load(std::memory_order_relaxed);
        out["replies"] = stats->replies.load(std::memory_order_relaxed);
        out["wakes"] = stats->wakes.load(std::memory_order_relaxed);
        out["probes"] = stats->probes.load(std::memory_order_relaxed);
        out["own_replies"] = stats->own_replies.load(std::memory_order_relaxed);
        return out;
    });
    // Threads that make response slots, fill each with a value of its own, and drop them or hand
    // half of them to the next thread to drop, as the request path and a runner do, `rounds` times
    // each. Returns how many slots were found set when made or holding another's value (0 when the
    // pool is sound) and how many pooled blocks the process holds afterwards.
    internal.def("rmi_slot_pool_stress", [](unsigned threads, unsigned rounds) {
        // handed[t] is thread t's inbox of slots to check and drop. locks[t] guards it against the
        // neighbour that writes into it.
        std::atomic<std::uint64_t> faults{0};
        std::vector<std::mutex> locks(threads);
        std::vector<std::vector<std::pair<std::uint32_t, SharedResponseSlot>>> handed(threads);
        // A slot holds its mark when its value is a Protocol error whose display text equals that
        // of a fresh error with the same mark.
        auto holds = [](const ResponseSlot& slot, std::uint32_t mark) {
            auto v = slot.get();
            return v && !v->result().ok() && v->result().error().kind() == RmiError::Kind::Protocol &&
                   v->result().error().display() == RmiError::protocol(RmiProtocolError{mark}).display();
        };
        // The workers run with the GIL released, so they contend only on the slot pool and the
        // inbox locks.
        vpy::without_gil([&] {
            std::vector<std::thread> workers;
            for (unsigned t = 0; t < threads; ++t)
                workers.emplace_back([&, t] {
                    std::vector<std::pair<std::uint32_t, SharedResponseSlot>> mine, drop;
                    for (unsigned r = 0; r < rounds; ++r) {
                        for (std::uint32_t k = 0; k < 16; ++k) {
                            // Thread index in the top 8 bits and the slot counter in the low 24.
                            // For t=2, r=1, k=3 this is 2<<24 | 19 = 33554451.
                            const std::uint32_t mark = t << 24 | ((r * 16 + k) & 0xFFFFFF);
                            auto slot = make_slot<ResponseOrError>();
                            // A slot fresh from the pool must be unset. A set one counts as a
                            // fault.
                            if (slot->is_set()) ++faults;
                            fail_slot(*slot, RmiError::protocol(RmiProtocolError{mark}));
                            mine.emplace_back(mark, std::move(slot));
                        }
                        {
                            std::lock_guard lock(locks[t]);
                            // Swapping takes the whole inbox under the lock and leaves an empty
                            // vector behind for the neighbour.
                            drop.swap(handed[t]);
                        }
                        for (auto& [mark, slot] : drop)
                            if (!holds(*slot, mark)) ++faults;
                        drop.clear();
                        for (auto& [mark, slot] : mine)
                            if (!holds(*slot, mark)) ++faults;
                        {
                            std::lock_guard lock(locks[(t + 1) % threads]);
                            auto& next = handed[(t + 1) % threads];
                            // Every other slot of this round (k = 0, 2, ..., 14) goes to the next
                            // thread, wrapping to thread 0. The rest are dropped here when mine is
                            // cleared.
                            for (std::size_t k = 0; k < mine.size(); k += 2) next.push_back(mine[k]);
                        }
                        mine.clear();
                    }
                });
            for (auto& w : workers) w.join();
        });
        // Slots still waiting in inboxes after the join are dropped before pooled_blocks is read.
        for (auto& h : handed) h.clear();
        return nb::make_tuple(faults.load(), pooled_blocks());
    });
    // Holds the lock of the driver's request channel for `secs` s (interpreter released), as a
    // caller kept off the processor inside send would; the driver is borrowed only to find it.
    internal.def("rmi_hold_channel", &vpy::hold_request_channel_for_test<PyRmiDriver>);
    internal.def("rmi_set_sequence_counter", [](nb::handle driver, nb::handle value) {
        auto& d = vpy::to_class<PyRmiDriver>(driver, "driver");
        // The value must fit in a u32. The next instruction written is numbered after it.
        d.core.set_sequence_counter(vpy::to_int<std::uint32_t>(value, "value"));
    });
}

}  // namespace

void register_driver_classes(nb::module_& m) {
    // The submodule is stored first because the registered methods later call response_class
    // through it.
    g_rmi_module = m;
    register_driver(m);
    register_config(m);
    register_handle(m);
    register_queue(m);
    register_internal();
}

}  // namespace velmora::rmi
