/*
 * Binds HmiDriver to Python. PyHmiDriver pairs the core driver with a borrow flag: read, write and
 * clear_alarms take a shared borrow, while connect and disconnect take an exclusive one. The read
 * and write paths turn a port object, an index and a value or sequence into a typed vector, call
 * the core port methods and wrap the resulting handle with a Python caster through make_py_handle.
 * disconnect runs without the GIL because the join blocks, and in a forked child it only drops the
 * parent's connection. Registration also adds the DataPort class, the variant enum, one constant
 * per port and internal hooks for the tests.
 */
#include "hmi/driver_py.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "hmi/asg_io_py.hpp"
#include "hmi/asg_py.hpp"
#include "hmi/errors_py.hpp"
#include "hmi/hmi_handle_py.hpp"
#include "py/blocking.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/module.hpp"
#include "thread_util_py.hpp"

namespace velmora::hmi {

namespace nb = nanobind;
using proto::DataPortVariants;
using proto::PortKind;

namespace {

constexpr const char* kPyTarget = "velmora::hmi::py";

// isinstance(value, collections.abc.Sequence) and not a str.
bool is_sequence(nb::handle value) {
    // PyObject_IsInstance returns -1 with a Python error set; that error is rethrown.
    int a = PyObject_IsInstance(value.ptr(), vpy::abc_sequence().ptr());
    if (a < 0) throw nb::python_error();
    int b = PyObject_IsInstance(value.ptr(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
    if (b < 0) throw nb::python_error();
    // str is itself a Sequence and is excluded, so "AB" written to a text port is one item, not
    // ['A', 'B'].
    return a == 1 && b == 0;
}

// Element conversions, one per value kind.
struct BoolKind {
    using T = bool;
    static constexpr const char* name = "bool";
    static PyObject* type() { return reinterpret_cast<PyObject*>(&PyBool_Type); }
    // Reached only after the bool type check, so the object is True or False and comparing against
    // Py_True is enough.
    static bool convert(nb::handle h) { return h.ptr() == Py_True; }
};
struct WordKind {
    using T = std::int16_t;
    static constexpr const char* name = "int";
    // bool subclasses int, so True passes as an int and converts to 1.
    static PyObject* type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
    static std::int16_t convert(nb::handle h) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
        // -1 is a legal value, so only a set Python error marks a failed conversion.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // Anything outside int16 raises OverflowError; for example, 40000 fails and -32768 passes.
        if (overflow != 0 || v < -32768 || v > 32767)
            vpy::raise(PyExc_OverflowError, "out of range integral type conversion attempted");
        return static_cast<std::int16_t>(v);
    }
};
struct TextKind {
    using T = std::string;
    static constexpr const char* name = "str";
    static PyObject* type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
    static std::string convert(nb::handle h) {
        Py_ssize_t len = 0;
        // The length is taken explicitly, so embedded NULs survive into the std::string; a str
        // that cannot be encoded as UTF-8 raises.
        const char* s = PyUnicode_AsUTF8AndSize(h.ptr(), &len);
        if (s == nullptr) throw nb::python_error();
        return std::string(s, static_cast<std::size_t>(len));
    }
};

template <typename K>
bool is_instance(nb::handle h) {
    // Subclasses of the kind's type are accepted.
    int r = PyObject_IsInstance(h.ptr(), K::type());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

template <typename K>
std::vector<typename K::T> checked_extract_array(nb::handle value) {
    if (!is_sequence(value)) vpy::raise(PyExc_TypeError, "Expected a sequence type");
    std::vector<typename K::T> out;
    vpy::for_each_item(value, nullptr, [&](nb::handle item) {
        // The first item of the wrong type raises, and the partly filled vector is discarded; an
        // empty sequence gives an empty vector.
        if (!is_instance<K>(item)) vpy::raise(PyExc_TypeError, std::string("Expected sequence of type ") + K::name);
        out.push_back(K::convert(item));
    });
    return out;
}

template <typename K>
std::vector<typename K::T> checked_extract_single(nb::handle value) {
    // A lone value becomes a one-element vector, so the core calls always receive a span.
    if (!is_instance<K>(value)) vpy::raise(PyExc_TypeError, std::string("Expected type ") + K::name);
    std::vector<typename K::T> out;
    out.push_back(K::convert(value));
    return out;
}

template <typename K>
std::vector<typename K::T> extract(nb::handle value) {
    return is_sequence(value) ? checked_extract_array<K>(value) : checked_extract_single<K>(value);
}

// One Command-port text is one command: a text holding CR (where the controller starts another
// command), LF or NUL raises ValueError naming the character and its position (in characters).
void check_command_texts(const std::vector<std::string>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // command_break gives the byte offset of the first forbidden character, or nothing.
        const auto at = proto::command_break(texts[i]);
        if (!at) continue;
        std::size_t pos = 0;
        // Counts bytes that are not UTF-8 continuation bytes, that is, characters; for "é\r" (C3
        // A9 0D) the break at byte 2 is reported as position 1.
        for (std::size_t b = 0; b < *at; ++b)
            if ((static_cast<unsigned char>(texts[i][b]) & 0xC0) != 0x80) ++pos;  // UTF-8 lead bytes
        const char c = texts[i][*at];
        const char* name = c == '\r' ? "CR ('\\r')" : c == '\n' ? "LF ('\\n')" : "NUL ('\\x00')";
        std::string text = std::string("Command text cannot contain ") + name + ", found at position " +
                           std::to_string(pos);
        // The item index is named only when several texts were passed.
        if (texts.size() > 1) text += " of item " + std::to_string(i);
        vpy::raise(PyExc_ValueError, text);
    }
}

nb::object write_py(PyHmiDriver& self, nb::handle port_h, nb::handle index_h, nb::handle value, bool check_writable) {
    // A shared borrow held for the whole call.
    auto guard = self.flag.borrow();
    PyDataPort port = vpy::to_class<PyDataPort>(port_h, "port");
    std::uint64_t index = vpy::to_u64(index_h, "index");
    // Only write checks this flag; write_unsafe passes false and writes to read-only ports too.
    if (check_writable && !port.writable) vpy::raise(PyExc_PermissionError, "Port is not writable");
    const proto::PortInfo& info = proto::port_info(port.variant);
    HmiHandle<Unit> h;
    switch (info.kind) {
        case PortKind::Bits: {
            auto v = extract<BoolKind>(value);
            // std::vector<bool> is bit-packed and offers no contiguous bool storage, so the values
            // are copied into a plain array to form the span.
            std::unique_ptr<bool[]> bits(new bool[v.size()]);
            for (std::size_t i = 0; i < v.size(); ++i) bits[i] = v[i];
            h = take(self.core.write_bits(info, index, std::span<const bool>(bits.get(), v.size())));
            break;
        }
        case PortKind::Words: h = take(self.core.write_words(info, index, extract<WordKind>(value))); break;
        case PortKind::Text: {
            auto texts = extract<TextKind>(value);
            // Applied to every Text-kind port before anything is sent, so a refused text costs no
            // sequence number.
            check_command_texts(texts);
            h = take(self.core.write_text(info, index, texts));
            break;
        }
    }
    // Write replies carry no data: null caster, and the handle's context passed through.
    return make_py_handle(std::move(h.generic), py_caster_null, h.first, h.second);
}

nb::object read_py(PyHmiDriver& self, nb::handle port_h, nb::handle index_h, nb::handle count_h) {
    auto guard = self.flag.borrow();
    PyDataPort port = vpy::to_class<PyDataPort>(port_h, "port");
    std::uint64_t index = vpy::to_u64(index_h, "index");
    std::uint64_t count = vpy::to_u64(count_h, "count");
    // The readable check comes before the count check, so a zero count on an unreadable port
    // raises PermissionError.
    if (!port.readable) vpy::raise(PyExc_PermissionError, "Port is not readable");
    // The core accepts a zero count; the Python read refuses it.
    if (count == 0) vpy::raise(PyExc_ValueError, "Count must be positive");
    const proto::PortInfo& info = proto::port_info(port.variant);
    PortRead r = take(self.core.read_port(info, index, count));
    const bool bits = info.kind == PortKind::Bits;
    // Count 1 selects the single-point casters and larger counts the multi-point ones, chosen by
    // whether the port holds bits or words.
    PyCaster caster = count == 1 ? (bits ? py_caster_bit : py_caster_word) : (bits ? py_caster_bits : py_caster_words);
    return make_py_handle(std::move(r.handle), caster, r.first, r.second);
}

}  // namespace

void register_driver(nb::module_& m) {
    vpy::abc_sequence();
    vpy::all_append(m, "HmiDriver");
    nb::class_<PyHmiDriver> cls(m, "HmiDriver",
                                "HmiDriver(addr, *, first_asg_register=1, first_asg_entry=1)\n--\n\n"
                                "The main driver struct for interfacing with a FANUC robot via SNPX HMI.\n"
                                "This struct manages the connection to the HMI, sending commands, reading/writing data "
                                "ports, and registering ASG variables.\n\n"
                                "first_asg_register (1 to 65535): the first %R register its ASG registrations take, "
                                "upward from there. first_asg_entry (1 to 80): the entries of the controller's "
                                "assignment table before it are another program's, so above 1 it makes at most "
                                "81 - first_asg_entry assignments per connection (the controller picks the entry). "
                                "ValueError for a value out of range; a registration past the registers, or past "
                                "the entries of a placement above 1, raises ValueError and sends nothing.",
                                nb::is_final());
    cls.def(
        "__init__",
        [](PyHmiDriver* self, nb::handle addr, nb::handle first_asg_register, nb::handle first_asg_entry) {
            auto ip = vpy::ip_address_from_py(addr, "addr");
            // nanobind hands __init__ raw storage, so the driver is constructed in place; the
            // argument conversions above raise before any construction.
            new (self) PyHmiDriver(ip, asg::py::placement_from_py(first_asg_register, first_asg_entry));
        },
        nb::arg("addr").none(), nb::kw_only(), nb::arg("first_asg_register").none() = 1,
        nb::arg("first_asg_entry").none() = 1,
        nb::sig("def __init__(self, addr, *, first_asg_register=1, first_asg_entry=1)"));
    cls.def(
        "connect",
        [](PyHmiDriver& self, nb::handle timeout_secs, nb::handle thread_config, nb::handle heartbeat_secs,
           nb::handle clear_assignments) {
            // An exclusive borrow: connect cannot overlap a read, a write or another connect.
            auto guard = self.flag.borrow_mut();
            double secs = vpy::to_f64(timeout_secs, "timeout_secs");
            auto tc = thread_util::py::optional_config_from_py(thread_config, "thread_config");
            std::optional<std::chrono::nanoseconds> heartbeat;
            if (!heartbeat_secs.is_none()) {
                auto d = Duration::from_secs_f64(vpy::to_f64(heartbeat_secs, "heartbeat_secs"));
                // An empty duration (too large) or one that rounds to zero is refused with the
                // argument's note.
                if (!d || d->is_zero())
                    vpy::raise_with_note(PyExc_ValueError, "heartbeat_secs must be a positive number of seconds",
                                         "heartbeat_secs");
                heartbeat = d->as_nanos();
            }
            const bool clear = vpy::to_bool(clear_assignments, "clear_assignments");
            // The flag is given a check of whether a connection is held, because connect keeps a
            // started runner even when its handshake fails.
            auto bound = self.flag.bind_after([&] { return self.core.holds_connection(); });
            // wait_py waits on handshake replies; restorer(self) redoes this driver's ASG
            // registrations with the time left.
            auto r = self.core.connect(secs, tc, wait_py, heartbeat, asg::py::restorer(self), clear);
            if (!r.ok()) raise_connect_error(r.error());
        },
        nb::arg("timeout_secs").none() = 1.0, nb::arg("thread_config").none() = nb::none(),
        nb::arg("heartbeat_secs").none() = nb::none(), nb::kw_only(), nb::arg("clear_assignments").none() = true,
        nb::sig("def connect(self, timeout_secs=1.0, thread_config=None, heartbeat_secs=None, *, "
                "clear_assignments=True)"));
    cls.def(
        "disconnect",
        [](PyHmiDriver& self) {
            // The inherited-aware borrow lets a forked child drop the parent's connection without
            // stopping or joining it.
            auto guard = self.flag.borrow_mut_even_inherited();
            if (guard.inherited()) {
                self.core.let_go();
                self.flag.unbind();
                return;
            }
            // The core disconnect joins the runner, so the interpreter is released while it waits.
            auto r = vpy::without_gil([&] { return self.core.disconnect(); });
            // Unbound before take, so the flag is released even when disconnect raises
            // NotConnected.
            self.flag.unbind();
            take(std::move(r));
        },
        nb::sig("def disconnect(self)"));
    cls.def(
        "is_connected",
        [](PyHmiDriver& self) { return !self.flag.inherited() && self.core.is_connected(); },
        nb::sig("def is_connected(self)"));
    cls.def(
        "has_connection_errored",
        [](PyHmiDriver& self) { return !self.flag.inherited() && self.core.has_connection_errored(); },
        nb::sig("def has_connection_errored(self)"));
    cls.def(
        "clear_alarms",
        [](PyHmiDriver& self) {
            auto guard = self.flag.borrow();
            // CLRALM goes through write_command like any Command-port text.
            HmiHandle<Unit> h = take(self.core.write_command("CLRALM"));
            return make_py_handle(std::move(h.generic), py_caster_null, h.first, h.second);
        },
        nb::sig("def clear_alarms(self)"));
    cls.def("read", &read_py, nb::arg("port").none(), nb::arg("index").none(), nb::arg("count").none() = 1,
            nb::sig("def read(self, port, index, count=1)"));
    cls.def(
        "write",
        [](PyHmiDriver& self, nb::handle port, nb::handle index, nb::handle value) {
            // write enforces the port's writable flag.
            return write_py(self, port, index, value, true);
        },
        nb::arg("port").none(), nb::arg("index").none(), nb::arg("value").none(),
        nb::sig("def write(self, port, index, value)"));
    cls.def(
        "write_unsafe",
        [](PyHmiDriver& self, nb::handle port, nb::handle index, nb::handle value) {
            // write_unsafe skips the writable check; the core's address and size checks still
            // apply.
            return write_py(self, port, index, value, false);
        },
        nb::arg("port").none(), nb::arg("index").none(), nb::arg("value").none(),
        nb::sig("def write_unsafe(self, port, index, value)"));
}

void register_data_port_classes(nb::module_& m) {
    vpy::all_append(m, "_DataPortVariants");
    std::vector<std::pair<const char*, DataPortVariants>> members;
    for (const auto& p : proto::kPorts) members.emplace_back(p.name, p.variant);
    using V = DataPortVariants;
    vpy::def_enum<V>(m, "_DataPortVariants",
                     {{"DigitalInput", V::DigitalInput},       {"DigitalOutput", V::DigitalOutput},
                      {"RobotInput", V::RobotInput},           {"RobotOutput", V::RobotOutput},
                      {"UopInput", V::UopInput},               {"UopOutput", V::UopOutput},
                      {"SopInput", V::SopInput},               {"SopOutput", V::SopOutput},
                      {"WeldInput", V::WeldInput},             {"WeldOutput", V::WeldOutput},
                      {"WireStickInput", V::WireStickInput},   {"WireStickOutput", V::WireStickOutput},
                      {"GroupInput", V::GroupInput},           {"GroupOutput", V::GroupOutput},
                      {"AnalogInput", V::AnalogInput},         {"AnalogOutput", V::AnalogOutput},
                      {"Register", V::Register},               {"Command", V::Command}});
    vpy::all_append(m, "DataPort");
    nb::class_<PyDataPort> cls(m, "DataPort", nb::is_final());
    vpy::def_class_getitem(cls);  // DataPort[bool], as the type stubs name a port by its value type
}

void register_data_port_constants(nb::module_& m) {
    // The 18 constants, in value order, named like their variant.
    for (const auto& p : proto::kPorts) vpy::add_object(m, p.name, nb::cast(PyDataPort{p.readable, p.writable, p.variant}));
    (void)kPyTarget;
}

void register_internal(nb::module_& internal) {
    internal.def("hmi_set_sequence_counter", [](nb::handle driver, nb::handle value) {
        auto& d = vpy::to_class<PyHmiDriver>(driver, "driver");
        // to_int range-checks, so a value outside 0 to 255 raises instead of wrapping.
        d.core.set_sequence_counter(vpy::to_int<std::uint8_t>(value, "value"));
    });
    // How long a written request may wait for its reply before it is retired, and a queued one to
    // be sent, in seconds; applies from the next connect on.
    internal.def("hmi_set_retire_after", [](nb::handle driver, nb::handle secs) {
        auto& d = vpy::to_class<PyHmiDriver>(driver, "driver");
        // The seconds are converted to a Duration and then to nanoseconds, and the driver applies
        // them at its next connect.
        d.core.set_retire_after(vpy::to_duration(vpy::to_f64(secs, "secs"), "secs").as_nanos());
    });
    // Holds the lock of the driver's request channel for `secs` s (interpreter released), as a
    // caller kept off the processor inside a call would; the driver is borrowed only to find it.
    internal.def("hmi_hold_channel", &vpy::hold_request_channel_for_test<PyHmiDriver>);
    // The runner counters of the driver's connection, as a dict (None without a connection).
    internal.def("hmi_runner_stats", [](nb::handle driver) -> nb::object {
        auto& d = vpy::to_class<PyHmiDriver>(driver, "driver");
        const RunnerStats* s = d.core.runner_stats();
        // No connection means no counters.
        if (s == nullptr) return nb::none();
        nb::dict out;
        // Each counter is loaded separately with relaxed order, so the dict is not one consistent
        // snapshot while the runner is active.
        out["frames_sent"] = s->frames_sent.load(std::memory_order_relaxed);
        out["frames_received"] = s->frames_received.load(std::memory_order_relaxed);
        out["unmatched"] = s->unmatched.load(std::memory_order_relaxed);
        out["key_waits"] = s->key_waits.load(std::memory_order_relaxed);
        out["rekeyed"] = s->rekeyed.load(std::memory_order_relaxed);
        out["retired"] = s->retired.load(std::memory_order_relaxed);
        out["late"] = s->late.load(std::memory_order_relaxed);
        out["passed"] = s->passed.load(std::memory_order_relaxed);
        out["unsent"] = s->unsent.load(std::memory_order_relaxed);
        out["write_calls"] = s->write_calls.load(std::memory_order_relaxed);
        out["heartbeats"] = s->heartbeats.load(std::memory_order_relaxed);
        return out;
    });
    // The debug text of one complete frame (decode errors raised as the driver raises them).
    internal.def("hmi_frame_debug", [](nb::bytes frame) {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.c_str()), frame.size());
        // Requires at least a header and a declared frame length equal to the byte count, so
        // truncated input and trailing bytes are both refused.
        if (bytes.size() < proto::kHeaderLen || proto::frame_length(bytes) != bytes.size())
            vpy::raise(PyExc_ValueError, "not one complete frame");
        return take(proto::decode(bytes)).debug();
    });
    // Encode then decode: the frame bytes of a decoded frame (payload and all).
    internal.def("hmi_frame_roundtrip", [](nb::bytes frame) {
        std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(frame.c_str()), frame.size());
        if (bytes.size() < proto::kHeaderLen || proto::frame_length(bytes) != bytes.size())
            vpy::raise(PyExc_ValueError, "not one complete frame");
        std::string out;
        // Re-encodes the decoded frame, so a test can compare the result with the input bytes.
        take(proto::decode(bytes)).encode(out);
        return nb::bytes(out.data(), out.size());
    });
}

}  // namespace velmora::hmi
