// ASG registration from Python (asg_py.hpp): argument reading, the registration step, and the
// AsgInterface class with a registration probe for the tests.
#include "hmi/asg_py.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hmi/asg_values_py.hpp"
#include "log/logging.hpp"
#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::hmi::asg::py {

namespace {

// Wait for the controller's acknowledgement used when timeout_secs is absent or None; it goes
// through the same Duration::from_secs_f64 check as a value the caller gives.
constexpr double kDefaultTimeoutSecs = 0.016;

// --- keyword readers -----------------------------------------------------------------------------

// The value of `key`, or an invalid handle when the key is missing.
nb::handle kwarg(const nb::kwargs& kwargs, const char* key) {
    // PyDict_GetItemString returns a borrowed reference, or null when the key is absent; a null
    // pointer makes a handle whose is_valid() is false, which is the "missing" test every reader
    // below uses.
    PyObject* v = PyDict_GetItemString(kwargs.ptr(), key);
    return nb::handle(v);
}

// Raises KeyError naming the key only when the key is absent. An explicit None is still passed to
// conv, which decides whether None is acceptable. The result type is whatever conv returns, e.g.
// std::uint16_t for int_arg<std::uint16_t>.
template <typename Conv>
auto require_kwarg(const nb::kwargs& kwargs, const char* key, Conv&& conv) {
    nb::handle v = kwarg(kwargs, key);
    if (!v.is_valid()) vpy::raise(PyExc_KeyError, std::string("Missing required keyword argument '") + key + "'");
    return conv(v, key);
}

// An absent key and an explicit None both give nullopt, so group=None is the same as leaving group
// out. The trailing return type names conv's result type by calling conv with a null handle, but
// only in an unevaluated context.
template <typename Conv>
auto optional_kwarg(const nb::kwargs& kwargs, const char* key, Conv&& conv) -> std::optional<decltype(conv(nb::handle(), key))> {
    nb::handle v = kwarg(kwargs, key);
    if (!v.is_valid() || v.is_none()) return std::nullopt;
    return conv(v, key);
}

// Gives vpy::to_int the (handle, key) shape the keyword readers call with, so a single
// instantiation such as int_arg<std::uint8_t> can be passed to them as a function.
template <typename T>
T int_arg(nb::handle h, const char* key) {
    return vpy::to_int<T>(h, key);
}

// range is optional: absent or None gives nullopt. Otherwise it must be a tuple (a list is
// rejected) of exactly two integers, start and len, each converted to uint16 with errors noted
// against "range". For example, range=(3, 2) gives start 3 and len 2, while range=(3,) raises
// ValueError "got length 1".
Range extract_range_kwarg(const nb::kwargs& kwargs) {
    nb::handle v = kwarg(kwargs, "range");
    if (!v.is_valid() || v.is_none()) return std::nullopt;
    if (!PyTuple_Check(v.ptr())) vpy::raise_not_instance(v, "tuple", "range");
    const Py_ssize_t n = PyTuple_GET_SIZE(v.ptr());
    if (n != 2)
        vpy::raise_with_note(PyExc_ValueError, "expected a tuple of length 2, got length " + std::to_string(n),
                             "range");
    // PyTuple_GET_ITEM does no bounds check; the length test above makes indices 0 and 1 valid.
    SliceRange r;
    r.start = int_arg<std::uint16_t>(PyTuple_GET_ITEM(v.ptr(), 0), "range");
    r.len = int_arg<std::uint16_t>(PyTuple_GET_ITEM(v.ptr(), 1), "range");
    return r;
}

// An empty result from Duration::from_secs_f64 is reported as ValueError noted against
// timeout_secs. Callers read the timeout before the kind keywords, so a bad timeout is reported
// before a missing index.
Duration read_timeout(const nb::kwargs& kwargs) {
    auto secs = optional_kwarg(kwargs, "timeout_secs", [](nb::handle h, const char* key) { return vpy::to_f64(h, key); });
    auto d = Duration::from_secs_f64(secs.value_or(kDefaultTimeoutSecs));
    if (!d)
        vpy::raise_with_note(PyExc_ValueError, "timeout_secs must be a finite number of seconds from 0 to 2**64",
                             "timeout_secs");
    return *d;
}

// --- selectors ------------------------------------------------------------------------------------

bool is_class(nb::handle h, nb::handle cls) { return h.ptr() == cls.ptr(); }
// Selectors are the class objects themselves, compared by identity, so a subclass of float or str
// selects nothing.
bool is_class(nb::handle h, PyTypeObject* cls) { return h.ptr() == reinterpret_cast<PyObject*>(cls); }

// Exact type check against the nanobind class bound for EnumBox<E>. The selector must be a member
// such as BoolIoSignal.DigitalInput, not the enumeration class, and nothing derived from it
// matches.
template <typename E>
bool is_member(nb::handle h) {
    return Py_TYPE(h.ptr()) == reinterpret_cast<PyTypeObject*>(nb::type<vpy::EnumBox<E>>().ptr());
}

// The kind selected by register_asg's or register_asg_array's first argument, with its keywords
// read; nullopt when the argument selects nothing. `current` is the PositionData flag.
std::optional<RegistrationArgs> read_kind(nb::handle selector, std::optional<bool> current, const nb::kwargs& kw) {
    // The tests run in a fixed order and the first match returns. Keywords the chosen kind does
    // not read are not looked at here, so an extra keyword passes this step.
    if (is_class(selector, &PyFloat_Type)) {
        NumRegArgs a;
        a.index = require_kwarg(kw, "index", int_arg<std::uint16_t>);
        a.range = extract_range_kwarg(kw);
        return a;
    }
    if (is_class(selector, &PyUnicode_Type)) {
        StringRegArgs a;
        a.index = require_kwarg(kw, "index", int_arg<std::uint16_t>);
        a.range = extract_range_kwarg(kw);
        return a;
    }
    // PositionData has two forms. current == true reads the current-position form, keyed by a
    // signed 8-bit frame; false or nullopt reads the register form, keyed by index. group is
    // optional in both forms.
    if (is_class(selector, position_class())) {
        if (current.value_or(false)) {
            CurPosArgs a;
            a.frame = require_kwarg(kw, "frame", int_arg<std::int8_t>);
            a.group = optional_kwarg(kw, "group", int_arg<std::uint8_t>);
            a.range = extract_range_kwarg(kw);
            return a;
        }
        PosRegArgs a;
        a.index = require_kwarg(kw, "index", int_arg<std::uint16_t>);
        a.group = optional_kwarg(kw, "group", int_arg<std::uint8_t>);
        a.range = extract_range_kwarg(kw);
        return a;
    }
    if (is_class(selector, alarm_class())) {
        AlarmArgs a;
        // source must be an AlarmSource member; enum_from_py converts it and reports errors
        // against "source".
        a.source = require_kwarg(kw, "source", vpy::enum_from_py<AlarmSource>);
        a.line = require_kwarg(kw, "line", int_arg<std::uint16_t>);
        a.range = extract_range_kwarg(kw);
        return a;
    }
    if (is_class(selector, program_class())) {
        ProgramStatusArgs a;
        a.task = require_kwarg(kw, "task", int_arg<std::uint16_t>);
        a.kind = require_kwarg(kw, "kind", vpy::enum_from_py<ProgramStatusKind>);
        a.range = extract_range_kwarg(kw);
        return a;
    }
    if (is_member<BoolIoSignal>(selector)) {
        BoolIoArgs a;
        // The signal comes from the selector itself; this cast cannot fail because is_member
        // checked the exact type. These I/O kinds read no range keyword, and simulation is a
        // required boolean.
        a.signal = nb::cast<vpy::EnumBox<BoolIoSignal>&>(selector).value;
        a.index = require_kwarg(kw, "index", int_arg<std::uint16_t>);
        a.simulation = require_kwarg(kw, "simulation", vpy::to_bool);
        return a;
    }
    if (is_member<IntIoSignal>(selector)) {
        IntIoArgs a;
        a.signal = nb::cast<vpy::EnumBox<IntIoSignal>&>(selector).value;
        a.index = require_kwarg(kw, "index", int_arg<std::uint16_t>);
        a.simulation = require_kwarg(kw, "simulation", vpy::to_bool);
        return a;
    }
    return std::nullopt;
}

// Only bool, int, float, str and PositionData map to system-variable tags. Short, Byte, Alarm and
// Program are not reachable from register_sysvar_asg.
std::optional<AsgTag> sysvar_tag(nb::handle t) {
    if (is_class(t, &PyBool_Type)) return AsgTag::Bool;
    if (is_class(t, &PyLong_Type)) return AsgTag::Integer;
    if (is_class(t, &PyFloat_Type)) return AsgTag::Real;
    if (is_class(t, &PyUnicode_Type)) return AsgTag::String;
    if (is_class(t, position_class())) return AsgTag::Position;
    return std::nullopt;
}

[[noreturn]] void type_error(const std::string& message) { vpy::raise(PyExc_TypeError, message); }

// Count for the array methods. No upper bound is applied here, and zero is passed on unchanged.
std::uint64_t read_count(nb::handle h) { return vpy::to_u64(h, nullptr); }

// An integer (or an object with __index__) from lo to hi, else ValueError naming the argument,
// `what` it is and the range (an integer beyond 64 bits too); a non-integer is the interpreter's
// TypeError.
std::uint32_t bounded_int(nb::handle h, const char* arg, const char* what, long long lo, long long hi) {
    // PyNumber_Index accepts int and any object with __index__, and sets TypeError otherwise (e.g.
    // for 1.5); raise_set_error raises that pending error noted against arg.
    nb::object i = nb::steal(PyNumber_Index(h.ptr()));
    if (!i.is_valid()) vpy::raise_set_error(arg);
    int overflow = 0;
    // Overflow beyond long long is reported through the flag rather than an exception, so 2**70
    // ends in the range ValueError below instead of OverflowError. A result of -1 is a failure
    // only when an error is set.
    const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) vpy::raise_set_error(arg);
    // For example, first_asg_entry=0 with lo 1 raises ValueError "first_asg_entry must be an entry
    // of the assignment table from 1 to …, not 0". The repr is taken from the caller's original
    // object.
    if (overflow != 0 || v < lo || v > hi)
        vpy::raise_with_note(PyExc_ValueError,
                             std::string(arg) + " must be " + what + " from " + std::to_string(lo) + " to " +
                                 std::to_string(hi) + ", not " + nb::repr(h).c_str(),
                             arg);
    return static_cast<std::uint32_t>(v);
}

}  // namespace

// The register is checked before the entry, so when both are out of range the error names
// first_asg_register.
AsgPlacement placement_from_py(nb::handle first_asg_register, nb::handle first_asg_entry) {
    AsgPlacement p;
    p.first_register = static_cast<std::uint16_t>(
        bounded_int(first_asg_register, "first_asg_register", "a %R register", 1, kLastAsgRegister));
    p.first_entry = static_cast<std::uint8_t>(
        bounded_int(first_asg_entry, "first_asg_entry", "an entry of the assignment table", 1, kAsgTableEntries));
    return p;
}

// These names appear in error messages and become the probe's method names. The final return is
// reached only for a value outside the four enumerators.
const char* method_name(Method m) {
    switch (m) {
        case Method::RegisterAsg: return "register_asg";
        case Method::RegisterAsgArray: return "register_asg_array";
        case Method::RegisterSysvarAsg: return "register_sysvar_asg";
        case Method::RegisterSysvarAsgArray: return "register_sysvar_asg_array";
    }
    return "?";
}

// Every case checks the positional count first. For RegisterAsg, the timeout is read before the
// PositionData flag and the kind keywords. The sysvar methods read count, name, range and timeout
// before testing the type, so register_sysvar_asg(list, name=1) fails on name, not on the type.
Request read_request(Method method, const nb::args& args, const nb::kwargs& kwargs) {
    const std::size_t n = args.size();
    Request r;
    switch (method) {
        case Method::RegisterAsg: {
            if (n == 0) type_error("register_asg(PositionData) expects atleast one positional type argument");
            if (n > 2) type_error("register_asg() expects at most two positional arguments");
            const bool position = is_class(args[0], position_class());
            if (n == 2 && !position) type_error("Two positional arguments are only supported for PositionData type");
            r.timeout = read_timeout(kwargs);
            std::optional<bool> current;
            if (position) {
                // PyBool_Check accepts only True and False, so register_asg(PositionData, 1)
                // raises TypeError rather than treating 1 as true.
                if (n < 2 || !PyBool_Check(args[1].ptr()))
                    type_error("Second positional argument must be a boolean indicating whether to use current position");
                current = args[1].ptr() == Py_True;
            }
            auto kind = read_kind(args[0], current, kwargs);
            if (!kind) type_error("Unsupported ASG type for register_asg");
            r.args = std::move(*kind);
            r.count = 1;
            return r;
        }
        case Method::RegisterAsgArray: {
            if (n != 2) type_error("register_asg_array() expects exactly two positional arguments");
            // The array form passes false to read_kind, so a PositionData array always uses the
            // index form. count is read before the timeout, so an invalid count is reported first.
            r.count = read_count(args[1]);
            r.timeout = read_timeout(kwargs);
            auto kind = read_kind(args[0], false, kwargs);
            if (!kind) type_error("Unsupported ASG type for register_asg");
            r.args = std::move(*kind);
            return r;
        }
        case Method::RegisterSysvarAsg:
        case Method::RegisterSysvarAsgArray: {
            const bool array = method == Method::RegisterSysvarAsgArray;
            if (!array && n != 1) type_error("register_sysvar_asg() expects exactly one positional type argument");
            if (array && n != 2) type_error("register_sysvar_asg_array() expects exactly two positional arguments");
            r.count = array ? read_count(args[1]) : 1;
            SysVarArgs a;
            a.name = require_kwarg(kwargs, "name", vpy::to_str);
            a.range = extract_range_kwarg(kwargs);
            r.timeout = read_timeout(kwargs);
            auto tag = sysvar_tag(args[0]);
            if (!tag) type_error(std::string("Unsupported system variable type for ") + method_name(method));
            a.tag = *tag;
            r.args = std::move(a);
            return r;
        }
    }
    // Reached only for a Method value outside the enumerators; type_error never returns, so no
    // return statement follows it.
    type_error("unknown registration method");
}

nb::object make_asg_interface(AsgRegistry& registry, const Request& request, CommandPort& port) {
    // plan validates the kind's arguments; a RegistrationError becomes ValueError before any
    // registry lookup or traffic.
    auto planned = plan(request.args);
    if (auto* e = std::get_if<RegistrationError>(&planned)) vpy::raise(PyExc_ValueError, message(*e));
    const AsgPlan& p = std::get<AsgPlan>(planned);
    VLOG_TRACE(kPyTarget, "Making ASG interface", log::display("entry", to_text(p.entry)));
    // A plan marked single makes an interface of count 1. reuse and allocate still receive
    // request.count.
    const std::uint64_t count = p.single ? 1 : request.count;

    // Each call reads registry.epoch() at the moment the interface object is made.
    auto interface = [&](std::shared_ptr<const AsgEntry> entry) {
        return nb::cast(PyAsgVarInterface{std::move(entry), count, p.writable, p.field_input, registry.epoch()});
    };

    // A name already in the registry goes through reuse, which may raise ValueError. Nothing is
    // sent on this path.
    if (auto remembered = registry.find(p.entry.var_name)) {
        auto reused = reuse(std::move(remembered), p, request.count);
        if (auto* e = std::get_if<RegistrationError>(&reused)) vpy::raise(PyExc_ValueError, message(*e));
        return interface(std::get<std::shared_ptr<const AsgEntry>>(std::move(reused)));
    }

    auto allocated = registry.allocate(p, request.count);
    // Only allocation errors get the registry's placement added to their message.
    if (auto* e = std::get_if<RegistrationError>(&allocated))
        vpy::raise(PyExc_ValueError, message(*e, registry.placement()));
    // The entry is shared: the registry keeps one pointer after insert, and the interface holds
    // another; asg_interface_info exposes its address as entry_id.
    auto entry = std::make_shared<const AsgEntry>(std::get<AsgEntry>(std::move(allocated)));

    const std::string command = setasg_command(*entry);
    VLOG_DEBUG(kDriverTarget, "Sending ASG command", log::display("command", command));
    // If send raises (the probe's "refuse" mode), nothing has been reserved or inserted yet, so
    // the registry is left as it was.
    port.send(command);
    // From here on the controller may map the registers even if no acknowledgement arrives; one
    // that refused maps nothing.
    registry.reserve(*entry);
    // If wait raises, insert is skipped: the name is not remembered, and its registers stay
    // reserved unless the refused callback released them.
    port.wait(request.timeout, [&] { registry.release(*entry); });
    registry.insert(entry);
    return interface(std::move(entry));
}

nb::object register_method(Method method, AsgRegistry& registry, CommandPort& port, const nb::args& args,
                           const nb::kwargs& kwargs) {
    return make_asg_interface(registry, read_request(method, args, kwargs), port);
}

nb::class_<PyAsgVarInterface> register_interface_class(nb::module_& m) {
    vpy::all_append(m, "AsgInterface");
    // No constructor is bound; objects come only from make_asg_interface. is_final forbids Python
    // subclasses.
    nb::class_<PyAsgVarInterface> cls(m, "AsgInterface", "", nb::is_final());
    vpy::def_class_getitem(cls);  // AsgInterface[float], as the type stubs name a variable by its value type
    return cls;
}

namespace {

// A Command port that records commands and answers as scripted: "ack" acknowledges, "timeout"
// sends but never acknowledges, "refuse" sends nothing.
class ProbePort final : public CommandPort {
public:
    std::vector<std::string> commands;
    std::string mode = "ack";

    // In "refuse" mode send raises before recording, so commands lists only what was sent. Any
    // mode other than "refuse" and "timeout" behaves like "ack".
    void send(const std::string& command) override {
        if (mode == "refuse") vpy::raise(PyExc_ConnectionError, "HMI: Not connected");
        commands.push_back(command);
    }
    // The refused callback is never run here, so a "timeout" registration leaves its registers
    // reserved and its name unremembered.
    void wait(Duration, const std::function<void()>&) override {
        if (mode == "timeout") vpy::raise(PyExc_TimeoutError, "Timeout");
    }
};

struct RegistrationProbe {
    explicit RegistrationProbe(AsgPlacement placement) : registry(placement) {}
    AsgRegistry registry;
    ProbePort port;
};

template <Method M>
void def_probe_method(nb::class_<RegistrationProbe>& cls) {
    // Each probe method goes through register_method, so argument reading, planning, reuse and
    // allocation follow the same path as any other caller of it.
    cls.def(method_name(M), [](RegistrationProbe& self, nb::args args, nb::kwargs kwargs) {
        return register_method(M, self.registry, self.port, args, kwargs);
    });
}

}  // namespace

void register_registration_internal(nb::module_ internal) {
    nb::class_<RegistrationProbe> cls(internal, "AsgRegistrationProbe");
    cls.def(
        "__init__",
        [](RegistrationProbe* self, nb::handle first_register, nb::handle first_entry) {
            // Placement-new into nanobind's uninitialised instance storage. placement_from_py runs
            // first; if it raises, no RegistrationProbe is constructed. .none() lets None reach
            // placement_from_py, where PyNumber_Index rejects it with TypeError.
            new (self) RegistrationProbe(placement_from_py(first_register, first_entry));
        },
        nb::arg("first_asg_register").none() = 1, nb::arg("first_asg_entry").none() = 1);
    def_probe_method<Method::RegisterAsg>(cls);
    def_probe_method<Method::RegisterAsgArray>(cls);
    def_probe_method<Method::RegisterSysvarAsg>(cls);
    def_probe_method<Method::RegisterSysvarAsgArray>(cls);
    // Returns a copy of the recorded command list.
    cls.def_prop_ro("commands", [](const RegistrationProbe& self) { return self.port.commands; });
    cls.def_prop_rw(
        "mode", [](const RegistrationProbe& self) { return self.port.mode; },
        [](RegistrationProbe& self, std::string mode) { self.port.mode = std::move(mode); });
    // Empties the registry only; the recorded commands and the mode are kept.
    cls.def("clear", [](RegistrationProbe& self) { self.registry.clear(); });
    cls.def_prop_ro("size", [](const RegistrationProbe& self) { return self.registry.size(); });

    internal.def("asg_interface_info", [](nb::handle h) {
        const PyAsgVarInterface& i = nb::cast<const PyAsgVarInterface&>(h);
        nb::dict d;
        d["entry"] = to_text(*i.entry);
        d["count"] = i.count;
        d["writable"] = i.writable;
        // The address of the shared AsgEntry, so equal entry_id values mean two interfaces hold
        // the same entry.
        d["entry_id"] = reinterpret_cast<std::uintptr_t>(i.entry.get());
        return d;
    });
}

}  // namespace velmora::hmi::asg::py
