// Python classes of the ASG values (asg_values_py.hpp). Record properties are generated from the
// field tables of hmi/proto/asg.hpp: positions are editable, alarms and program status read-only.
#include "hmi/asg_values_py.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "hmi/asg_handle.hpp"
#include "hmi/errors_py.hpp"
#include "py/box.hpp"
#include "py/convert.hpp"
#include "py/property_types.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/sum_type.hpp"

namespace velmora::hmi::asg::py {

namespace {

// Types converted as boxed Python objects. field_to_py and field_from_py test this trait to box
// and unbox them, and def_record tests it to expose nested parts as views.
template <class T>
struct is_record : std::false_type {};
template <>
struct is_record<CartesianData> : std::true_type {};
template <>
struct is_record<JointData> : std::true_type {};
template <>
struct is_record<FrameData> : std::true_type {};
template <>
struct is_record<PositionData> : std::true_type {};
template <>
struct is_record<TimeData> : std::true_type {};
template <>
struct is_record<AlarmData> : std::true_type {};
template <>
struct is_record<ProgramStatus> : std::true_type {};

// Built from the pointer and size, so embedded NUL bytes are kept; nanobind decodes the bytes as
// UTF-8 and raises if they are not valid UTF-8.
nb::object text_to_py(const std::string& s) { return nb::str(s.data(), s.size()); }

// bool is integral, so it must be tested before is_integral_v or True would come out as the int 1.
// The final branch handles the remaining field type, the three-word reserved array, as a list of
// ints.
template <class T>
nb::object field_to_py(const T& v) {
    if constexpr (std::is_same_v<T, float>) {
        return nb::float_(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, bool>) {
        return nb::bool_(v);
    } else if constexpr (std::is_integral_v<T>) {
        return nb::int_(v);
    } else if constexpr (std::is_enum_v<T>) {
        return vpy::enum_to_py(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return text_to_py(v);
    } else if constexpr (is_record<T>::value) {
        return vpy::boxed_new(v);
    } else {
        nb::list out;
        for (auto x : v) out.append(nb::int_(x));
        return out;
    }
}

// Exactly three integers from 0 to 65535, from any sequence.
std::array<std::uint16_t, 3> reserved_from_py(nb::handle h) {
    if (!PySequence_Check(h.ptr()) || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()))
        vpy::raise(PyExc_TypeError, "'" + vpy::py_type_name(h) + "' object is not a sequence of 3 integers");
    Py_ssize_t n = PySequence_Size(h.ptr());
    // PySequence_Size returns -1 with an error set when the length cannot be taken; that error is
    // raised as it stands.
    if (n < 0) throw nb::python_error();
    if (n != 3)
        vpy::raise(PyExc_ValueError, "expected a sequence of length 3, got length " + std::to_string(n));
    std::array<std::uint16_t, 3> out{};
    nb::object item;
    for (Py_ssize_t i = 0; i < 3; ++i) {
        vpy::run_callers_code([&] {
            // PySequence_GetItem returns a new reference, which steal takes over; a null result
            // means an error is already set.
            item = nb::steal(PySequence_GetItem(h.ptr(), i));
            if (!item.is_valid()) throw nb::python_error();
            // A conversion error leaves the function by exception, so a partly filled array is
            // never returned.
            out[static_cast<std::size_t>(i)] = vpy::to_int<std::uint16_t>(item, nullptr);
        });
    }
    return out;
}

// The same branch order as field_to_py, with bool before the integral types. No argument name is
// passed, so errors name no argument.
template <class T>
T field_from_py(nb::handle h) {
    if constexpr (std::is_same_v<T, float>) {
        return vpy::to_f32(h, nullptr);
    } else if constexpr (std::is_same_v<T, bool>) {
        return vpy::to_bool(h, nullptr);
    } else if constexpr (std::is_integral_v<T>) {
        return vpy::to_int<T>(h, nullptr);
    } else if constexpr (std::is_enum_v<T>) {
        return vpy::enum_from_py<T>(h, nullptr);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return vpy::to_str(h, nullptr);
    } else if constexpr (is_record<T>::value) {
        return vpy::boxed_copy<T>(h, nullptr);
    } else {
        return reserved_from_py(h);
    }
}

// A record class: one property per field row, str() as the record's text form, no constructor.
// A part that is itself a record (a position's cartesian, joint and frame parts, an alarm's time)
// reads as a view of it in this object (py/box.hpp), as RMI's member records do: a change to it,
// such as `p.cartesian.z += 10`, changes this object. An object may itself be a view: its fields
// are read and written where the view points, under its owner's flag.
template <class R>
nb::class_<vpy::Boxed<R>> def_record(nb::module_& m, bool writable) {
    using B = vpy::Boxed<R>;
    const char* name = Layout<R>::name;
    vpy::all_append(m, name);
    nb::class_<B> cls(m, name, "", nb::is_final());
    // Layout<R>::fields is a tuple of field rows; the fold below defines one property per row, in
    // the tuple's order.
    std::apply(
        [&](const auto&... row) {
            auto one = [&](const auto& f) {
                using T = typename std::decay_t<decltype(f)>::type;
                auto member = f.member;
                // The value is converted before borrow_mut is taken, so Python code run by the
                // conversion (such as __index__) never runs while this object is mutably borrowed,
                // and a failed conversion changes nothing.
                auto set = [member](B& self, nb::handle value) {
                    T v = field_from_py<T>(value);
                    auto borrow = self.guard().borrow_mut();
                    self.ref().*member = std::move(v);
                };
                if constexpr (is_record<T>::value) {
                    // The getter takes the raw handle rather than B& so that the view can be tied
                    // to the owning Python object, and it shares this object's guard. It takes no
                    // borrow itself; access through the view does.
                    auto get = [member](nb::handle h) {
                        auto& self = nb::cast<B&>(h);
                        return vpy::boxed_view<T>(h, self.ref().*member, self.guard());
                    };
                    // On a writable record, assigning a part replaces it whole with the converted
                    // copy from field_from_py.
                    if (writable) vpy::def_prop_rw(cls, f.name, get, set);
                    else cls.def_prop_ro(f.name, get);
                } else {
                    auto get = [member](const B& self) {
                        // A shared borrow covers only the read and the conversion to a Python
                        // value.
                        auto borrow = self.guard().borrow();
                        return field_to_py<T>(self.ref().*member);
                    };
                    if (writable) vpy::def_prop_rw(cls, f.name, get, set);
                    else cls.def_prop_ro(f.name, get);
                }
                // The reserved triple is annotated by hand: it reads as list[int], and when
                // writable the setter is annotated as taking any sequence of index-like values.
                if constexpr (std::is_same_v<T, std::array<std::uint16_t, 3>>)
                    vpy::note_property(cls, f.name, "list[int]", writable ? "Sequence[SupportsIndex]" : nullptr);
                else
                    vpy::note_property<T>(cls, f.name, writable);
            };
            (one(row), ...);
        },
        Layout<R>::fields);
    // str() formats a copy of the record, so the text shows its state at the moment of the call.
    cls.def("__str__", [](const B& self) { return to_text(self.copy()); });
    return cls;
}

template <typename E>
void add_enum(nb::module_& m, const char* name, std::initializer_list<std::pair<const char*, E>> members,
              const char* doc = "") {
    vpy::all_append(m, name);
    // Adds the name to __all__, then defines the enumeration with the given name and value pairs
    // in the listed order.
    vpy::def_enum<E>(m, name, members, {doc, vpy::EnumStr::Name, false});
}

// The classes of table order: positions with their configuration enumerations, alarms with
// their severity, source and time, program status with its kind and state, the I/O selectors.
void register_position_classes(nb::module_& m) {
    // Positions and their cartesian, joint and frame parts are writable; the alarm, time and
    // program-status records below are read-only.
    def_record<PositionData>(m, true);
    def_record<CartesianData>(m, true);
    def_record<JointData>(m, true);
    def_record<FrameData>(m, true);
    add_enum<FlipState>(m, "FlipState", {{"Unflipped", FlipState::Unflipped}, {"Flipped", FlipState::Flipped}});
    add_enum<FrontBack>(m, "FrontBack", {{"Back", FrontBack::Back}, {"Front", FrontBack::Front}});
    add_enum<LeftRight>(m, "LeftRight", {{"Right", LeftRight::Right}, {"Left", LeftRight::Left}});
    add_enum<UpDown>(m, "UpDown", {{"Down", UpDown::Down}, {"Up", UpDown::Up}});
}

void register_alarm_classes(nb::module_& m) {
    def_record<AlarmData>(m, false);
    using S = AlarmSeverity;
    add_enum<S>(m, "AlarmSeverity",
                {{"None", S::None},
                 {"Warning", S::Warning},
                 {"PauseLocal", S::PauseLocal},
                 {"PauseGlobal", S::PauseGlobal},
                 {"StopLocal", S::StopLocal},
                 {"StopGlobal", S::StopGlobal},
                 {"ServoAlarm", S::ServoAlarm},
                 {"AbortLocal", S::AbortLocal},
                 {"AbortGlobal", S::AbortGlobal},
                 {"ServoAlarm2", S::ServoAlarm2},
                 {"SystemAlarm", S::SystemAlarm}});
    using A = AlarmSource;
    add_enum<A>(m, "AlarmSource",
                {{"Active", A::Active},
                 {"History", A::History},
                 {"PasswordLog", A::PasswordLog},
                 {"Motion", A::Motion},
                 {"Application", A::Application},
                 {"System", A::System}},
                "Source log from which to read alarms on the controller.");
    def_record<TimeData>(m, false);
}

void register_program_classes(nb::module_& m) {
    def_record<ProgramStatus>(m, false);
    using K = ProgramStatusKind;
    add_enum<K>(m, "ProgramStatusKind",
                {{"Default", K::Default},
                 {"MacroCaller", K::MacroCaller},
                 {"KarelCaller", K::KarelCaller},
                 {"MacroOrKarel", K::MacroOrKarel}},
                "The kind of program task to query status for.");
    add_enum<ProgramState>(m, "ProgramState",
                           {{"Aborted", ProgramState::Aborted},
                            {"Paused", ProgramState::Paused},
                            {"Running", ProgramState::Running}});
}

void register_io_selectors(nb::module_& m) {
    using B = BoolIoSignal;
    add_enum<B>(m, "BoolIoSignal",
                {{"DigitalInput", B::DigitalInput},
                 {"DigitalOutput", B::DigitalOutput},
                 {"RobotInput", B::RobotInput},
                 {"RobotOutput", B::RobotOutput},
                 {"UopInput", B::UopInput},
                 {"UopOutput", B::UopOutput},
                 {"SopInput", B::SopInput},
                 {"SopOutput", B::SopOutput},
                 {"WeldInput", B::WeldInput},
                 {"WeldOutput", B::WeldOutput},
                 {"WireStickInput", B::WireStickInput},
                 {"WireStickOutput", B::WireStickOutput}},
                "Boolean I/O signal types available on a FANUC controller.");
    using I = IntIoSignal;
    add_enum<I>(m, "IntIoSignal",
                {{"GroupInput", I::GroupInput},
                 {"GroupOutput", I::GroupOutput},
                 {"AnalogInput", I::AnalogInput},
                 {"AnalogOutput", I::AnalogOutput}},
                "Integer (group/analog) I/O signal types available on a FANUC controller.");
}

nb::handle type_handle(PyTypeObject* t) { return nb::handle(reinterpret_cast<PyObject*>(t)); }

template <std::size_t I>
vpy::SumVariant<AsgValue> variant_row(const char* name, std::function<nb::handle()> payload_type) {
    using T = std::variant_alternative_t<I, AsgValue>;
    return {name, std::move(payload_type),
            [](nb::handle h) { return value_from_py(static_cast<AsgTag>(I), h, "_0"); },
            [](const AsgValue& v) { return field_to_py<T>(std::get<I>(v)); }};
}

void register_asg_value(nb::module_& m) {
    // Integer, Short and Byte all report int as their payload type; their widths differ only in
    // the to_int conversion value_from_py applies.
    auto int_type = [] { return type_handle(&PyLong_Type); };
    vpy::all_append(m, "AsgValue");
    std::vector<vpy::SumVariant<AsgValue>> rows;
    rows.push_back(variant_row<0>("Integer", int_type));
    rows.push_back(variant_row<1>("Short", int_type));
    rows.push_back(variant_row<2>("Byte", int_type));
    // Real reports object as its payload type; the value is converted by to_f32 in value_from_py.
    rows.push_back(variant_row<3>("Real", [] { return type_handle(&PyBaseObject_Type); }));
    rows.push_back(variant_row<4>("Bool", [] { return type_handle(&PyBool_Type); }));
    rows.push_back(variant_row<5>("String", [] { return type_handle(&PyUnicode_Type); }));
    // Payload types are functions called later. register_value_classes registers AsgValue before
    // the position, alarm and program classes exist, so these lookups cannot run now.
    rows.push_back(variant_row<6>("Position", [] { return position_class(); }));
    rows.push_back(variant_row<7>("Alarm", [] { return alarm_class(); }));
    rows.push_back(variant_row<8>("Program", [] { return program_class(); }));
    vpy::def_sum_type<AsgValue>(m, "AsgValue", std::move(rows), "");
}

// The malformed-response error is raised as the Python exception its HmiError maps to.
[[noreturn]] void raise_malformed() { raise_py_exception(HmiError::malformed_response()); }

// The view points into the bytes object's buffer and is valid only while data is alive; each use
// below stays within one call.
ByteView view_of(const nb::bytes& data) {
    return ByteView(static_cast<const std::uint8_t*>(data.data()), data.size());
}

template <class T>
nb::object decoded_to_py(const DecodeResult<T>& d) {
    // An empty result means the decoder rejected the bytes. Otherwise the result is a tuple of the
    // value and the number of bytes consumed.
    if (!d) raise_malformed();
    return nb::make_tuple(field_to_py<T>(d->value), d->consumed);
}

}  // namespace

// The registered record classes, used as selectors by read_kind and sysvar_tag, which compare them
// by identity.
nb::handle position_class() { return nb::type<vpy::Boxed<PositionData>>(); }
nb::handle alarm_class() { return nb::type<vpy::Boxed<AlarmData>>(); }
nb::handle program_class() { return nb::type<vpy::Boxed<ProgramStatus>>(); }

nb::object value_to_py(const AsgValue& value) {
    // Visits whichever alternative is held; Position, Alarm and Program values become new boxed
    // record objects.
    return std::visit([](const auto& v) { return field_to_py(v); }, value);
}

// arg names the argument in conversion errors. The final raise is reached only for a tag outside
// the enumerators; asg_pack casts any uint8, so asg_pack(200, 1) raises SystemError "unknown ASG
// tag".
AsgValue value_from_py(AsgTag tag, nb::handle h, const char* arg) {
    switch (tag) {
        case AsgTag::Integer: return AsgValue(std::in_place_index<0>, vpy::to_int<std::int32_t>(h, arg));
        case AsgTag::Short: return AsgValue(std::in_place_index<1>, vpy::to_int<std::int16_t>(h, arg));
        case AsgTag::Byte: return AsgValue(std::in_place_index<2>, vpy::to_int<std::int8_t>(h, arg));
        case AsgTag::Real: return AsgValue(std::in_place_index<3>, vpy::to_f32(h, arg));
        case AsgTag::Bool: return AsgValue(std::in_place_index<4>, vpy::to_bool(h, arg));
        case AsgTag::String: return AsgValue(std::in_place_index<5>, vpy::to_str(h, arg));
        case AsgTag::Position: return AsgValue(std::in_place_index<6>, vpy::boxed_copy<PositionData>(h, arg));
        case AsgTag::Alarm: return AsgValue(std::in_place_index<7>, vpy::boxed_copy<AlarmData>(h, arg));
        case AsgTag::Program: return AsgValue(std::in_place_index<8>, vpy::boxed_copy<ProgramStatus>(h, arg));
    }
    vpy::raise(PyExc_SystemError, "unknown ASG tag");
}

void register_value_classes(nb::module_& m) {
    register_asg_value(m);
    register_position_classes(m);
    register_alarm_classes(m);
    register_program_classes(m);
    register_io_selectors(m);
}

void register_values_internal(nb::module_ internal) {
    // kind selects a decoder by exact string; an unknown kind raises ValueError, and a rejected
    // payload raises the malformed-response error.
    internal.def("asg_unpack", [](const std::string& kind, nb::bytes data) -> nb::object {
        ByteView b = view_of(data);
        if (kind == "i32") return decoded_to_py(unpack_i32(b));
        if (kind == "i16") return decoded_to_py(unpack_i16(b));
        if (kind == "u16") return decoded_to_py(unpack_u16(b));
        if (kind == "f32") return decoded_to_py(unpack_f32(b));
        if (kind == "bool") return decoded_to_py(unpack_bool(b));
        if (kind == "String") return decoded_to_py(unpack_string(b));
        if (kind == "TimeData") return decoded_to_py(unpack_time(b));
        if (kind == "PositionData") return decoded_to_py(unpack_position(b));
        if (kind == "AlarmData") return decoded_to_py(unpack_alarm(b));
        if (kind == "ProgramStatus") return decoded_to_py(unpack_program(b));
        vpy::raise(PyExc_ValueError, "unknown kind " + kind);
    });
    internal.def("asg_partial_unpack",
                 [](const std::string& kind, nb::bytes data, std::size_t start, std::size_t view) -> nb::object {
                     ByteView b = view_of(data);
                     if (kind == "i32") return decoded_to_py(partial_unpack_i32(b, start, view));
                     if (kind == "i16") return decoded_to_py(partial_unpack_i16(b, start, view));
                     if (kind == "f32") return decoded_to_py(partial_unpack_f32(b, start, view));
                     if (kind == "String") return decoded_to_py(partial_unpack_string(b, start, view));
                     if (kind == "PositionData") return decoded_to_py(partial_unpack_position(b, start, view));
                     if (kind == "AlarmData") return decoded_to_py(partial_unpack_alarm(b, start, view));
                     if (kind == "ProgramStatus") return decoded_to_py(partial_unpack_program(b, start, view));
                     vpy::raise(PyExc_ValueError, "unknown kind " + kind);
                 });
    // What a read handle's converter makes of a register-read payload.
    internal.def("asg_decode",
                 [](std::uint8_t tag, std::size_t count, nb::bytes data, std::uint16_t start,
                    std::uint16_t len) -> nb::object {
                     const AsgTag t = static_cast<AsgTag>(tag);
                     // Only count == 1 returns a bare value; every other count, zero included,
                     // returns a list.
                     if (count == 1) {
                         auto v = value_from_payload(t, view_of(data), start, len);
                         if (!v) raise_malformed();
                         return value_to_py(*v);
                     }
                     auto vs = values_from_payload(t, count, view_of(data), start, len);
                     if (!vs) raise_malformed();
                     nb::list out;
                     for (const auto& v : *vs) out.append(value_to_py(v));
                     return out;
                 });
    // The register bytes a write sends for `value` to an entry of `tag`.
    internal.def("asg_pack", [](std::uint8_t tag, nb::handle value) {
        // .none() lets None reach value_from_py, so the tag's conversion reports the error noted
        // against "value" instead of nanobind rejecting the call.
        auto bytes = pack(value_from_py(static_cast<AsgTag>(tag), value, "value"));
        return nb::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }, nb::arg("tag"), nb::arg("value").none());
    internal.def("asg_bytes_to_i16", [](nb::bytes data) {
        nb::list out;
        // Each element of bytes_to_i16's result becomes one Python int, in order.
        for (auto w : bytes_to_i16(view_of(data))) out.append(nb::int_(w));
        return out;
    });
    // The value is narrowed to float on the way in, so format_f32 sees the single-precision value
    // a Real field holds.
    internal.def("asg_format_f32", [](float v) { return format_f32(v); });
}

}  // namespace velmora::hmi::asg::py
