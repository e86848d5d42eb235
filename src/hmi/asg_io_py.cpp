// ASG variables on a driver: HmiDriver's four registration methods (SETASG on the Command port),
// and AsgInterface.read / write on the Register port with the read converters.
#include "hmi/asg_io_py.hpp"

#include <nanobind/stl/string.h>

#include <array>
#include <cstddef>
#include <utility>

#include "hmi/asg_py.hpp"
#include "hmi/asg_values_py.hpp"
#include "hmi/driver_py.hpp"
#include "hmi/errors_py.hpp"
#include "hmi/hmi_handle_py.hpp"
#include "py/convert.hpp"
#include "log/logging.hpp"
#include "py/errors.hpp"

namespace velmora::hmi::asg::py {

namespace {

// This is the largest count the read converters cover: 1 is the single value, and 2 to 100 are
// lists.
constexpr std::size_t kMaxCount = 100;

// --- read converters ------------------------------------------------------------------------------

[[noreturn]] void raise_malformed() { raise_py_exception(HmiError::malformed_response()); }

template <std::size_t Tag>
nb::object single_caster(proto::Message&& reply, std::uint16_t start, std::uint16_t len) {
    // The value is decoded from the reply payload through the entry's slice start and len. A
    // decode failure raises the malformed-response error.
    auto v = value_from_payload(static_cast<AsgTag>(Tag), reply.payload(), start, len);
    if (!v) raise_malformed();
    return value_to_py(*v);
}

template <std::size_t Tag, std::size_t N>
nb::object list_caster(proto::Message&& reply, std::uint16_t start, std::uint16_t len) {
    // This decodes exactly N values of the tag. The result becomes a Python list even when some
    // values repeat.
    auto values = values_from_payload(static_cast<AsgTag>(Tag), N, reply.payload(), start, len);
    if (!values) raise_malformed();
    nb::list out;
    for (const auto& v : *values) out.append(value_to_py(v));
    return out;
}

// Converters by tag and count: index 1 the single value, 2 to 100 the lists; 0 is unused.
using CasterRow = std::array<PyCaster, kMaxCount + 1>;

template <std::size_t Tag, std::size_t... N>
constexpr CasterRow caster_row(std::index_sequence<N...>) {
    // N runs from 0 to 98, so N + 2 gives lists of 2 to 100, and the row holds kMaxCount + 1 slots
    // with slot 0 null.
    return CasterRow{nullptr, &single_caster<Tag>, &list_caster<Tag, N + 2>...};
}

template <std::size_t... Tag>
constexpr std::array<CasterRow, kAsgTagCount> caster_table(std::index_sequence<Tag...>) {
    // There is one row per tag, indexed by the tag's numeric value, so tags must run from 0 to
    // kAsgTagCount - 1.
    return {caster_row<Tag>(std::make_index_sequence<kMaxCount - 1>{})...};
}

// The table is built at compile time and instantiates kMaxCount converters for each tag.
constexpr auto kCasters = caster_table(std::make_index_sequence<kAsgTagCount>{});

// --- driver access ----------------------------------------------------------------------------------

PyHmiDriver& driver_from_py(nb::handle h) {
    // The type is checked first so that a wrong object raises the not-instance error instead of a
    // cast failure.
    if (!nb::isinstance<PyHmiDriver>(h)) vpy::raise_not_instance(h, "HmiDriver", "driver");
    return nb::cast<PyHmiDriver&>(h);
}

// The interface was made on this driver's registry, and its assignment stands (made again on
// every new connection unless the controller refused it).
void check_connection(const PyAsgVarInterface& self, PyHmiDriver& driver) {
    // The check passes only with the same epoch and the same entry object. A refusal message is
    // given only within that epoch; after clear() or on another driver, the result is a
    // RuntimeError.
    if (self.epoch == driver.asg_registry.epoch() && driver.asg_registry.holds(*self.entry)) return;
    if (self.epoch == driver.asg_registry.epoch())
        if (const std::string* why = driver.asg_registry.refusal(*self.entry))
            raise_command_error("ASG variable " + self.entry->var_name +
                                " was refused when connect() assigned it again: " + *why);
    vpy::raise(PyExc_RuntimeError, "ASG variable is not registered on this driver's connection");
}

// The Command port of a connected driver: SETASG goes out as one text command, and the wait runs
// without the interpreter lock, interruptible.
class DriverCommandPort final : public CommandPort {
public:
    explicit DriverCommandPort(HmiDriver& driver) : driver_(driver) {}
    // send must run before wait, since wait dereferences handle_.
    void send(const std::string& command) override { handle_ = take(driver_.write_command(command)); }
    void wait(Duration timeout, const std::function<void()>& refused) override {
        auto r = wait_py(handle_->generic, timeout.as_nanos());
        if (r.ok()) return;
        // The refused callback runs only for a refusal and before the error is raised. Any other
        // failure raises without it.
        if (r.error().kind() == HmiError::Kind::Refused) refused();
        raise_py_exception(r.error());
    }

private:
    HmiDriver& driver_;
    std::optional<HmiHandle<Unit>> handle_;
};

template <Method M>
void def_registration(nb::handle cls) {
    // The string is static for each M, so the pointer passed to nb::sig stays valid after this
    // function returns.
    static const std::string sig = std::string("def ") + method_name(M) + "(self, *args, **kwargs)";
    nb::object f = nb::cpp_function(
        [](PyHmiDriver& self, nb::args args, nb::kwargs kwargs) {
            // The exclusive borrow lasts through the whole registration, including the wait for
            // the SETASG acknowledgement.
            auto borrow = self.flag.borrow_mut();
            DriverCommandPort port(self.core);
            return register_method(M, self.asg_registry, port, args, kwargs);
        },
        nb::is_method(), nb::name(method_name(M)), nb::scope(cls), nb::sig(sig.c_str()));
    nb::setattr(cls, method_name(M), f);
}

}  // namespace

AfterHandshake restorer(PyHmiDriver& driver) {
    // The closure keeps a reference to the driver, so it must not run after the driver is gone.
    return [&driver](std::chrono::nanoseconds left) -> Result<Unit> {
        // restore_plan runs first, so only entries still held are sent again, and the table-entry
        // count starts from them.
        auto entries = driver.asg_registry.restore_plan();
        const auto deadline = std::chrono::steady_clock::now() + left;
        std::vector<HmiHandle<Unit>> sent;
        sent.reserve(entries.size());
        // All commands are sent before any wait. A send failure returns at once, leaving the
        // earlier handles unwaited.
        for (const auto& entry : entries) {
            const std::string command = setasg_command(*entry);
            VLOG_DEBUG(kDriverTarget, "Sending ASG command", log::display("command", command));
            auto h = driver.core.write_command(command);
            if (!h.ok()) return std::move(h.error());
            sent.push_back(std::move(h.value()));
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            // All waits share one deadline. Once it has passed, each remaining wait gets a zero
            // timeout.
            const auto rest = deadline - std::chrono::steady_clock::now();
            auto r = wait_py(sent[i].generic, std::max(rest, std::chrono::steady_clock::duration::zero()));
            if (r.ok()) continue;
            if (r.error().kind() != HmiError::Kind::Refused) return std::move(r.error());
            VLOG_WARN(kDriverTarget, "HMI ASG variable refused on the new connection",
                      log::display("var_name", entries[i]->var_name), log::display("error", r.error().display()));
            // sent[i] matches entries[i] because both were filled in the same order. A refusal
            // drops only that entry, and the loop continues.
            driver.asg_registry.refuse(entries[i], r.error().display());
        }
        return Unit{};
    };
}

void register_driver_asg(nb::module_& m) {
    nb::handle driver_cls = nb::type<PyHmiDriver>();
    // nb::type needs HmiDriver and AsgInterface already bound. Each method is added to the class
    // by name.
    def_registration<Method::RegisterAsg>(driver_cls);
    def_registration<Method::RegisterAsgArray>(driver_cls);
    def_registration<Method::RegisterSysvarAsg>(driver_cls);
    def_registration<Method::RegisterSysvarAsgArray>(driver_cls);

    nb::handle iface_cls = nb::type<PyAsgVarInterface>();
    nb::object read = nb::cpp_function(
        [](const PyAsgVarInterface& self, nb::handle driver_obj) {
            PyHmiDriver& driver = driver_from_py(driver_obj);
            // A shared borrow is enough here; registration takes the exclusive one.
            auto borrow = driver.flag.borrow();
            check_connection(self, driver);
            const AsgEntry& e = *self.entry;
            // The read covers the entry's whole register span from its address.
            auto handle = take(driver.core.read_registers(e.address, e.size));
            // Checked after the read was queued; its reply is then dropped unread.
            if (self.count == 0 || self.count > kMaxCount)
                vpy::raise(PyExc_ValueError, "Unsupported array size for Asg array caster");
            // The tag picks the row and the count picks the converter: count 1 gives one value,
            // and count 3 gives a list of 3.
            PyCaster caster = kCasters[static_cast<std::size_t>(e.tag)][self.count];
            return make_py_handle(std::move(handle.generic), caster, e.var_slice_range.start, e.var_slice_range.len);
        },
        nb::is_method(), nb::name("read"), nb::scope(iface_cls), nb::arg("driver").none(),
        nb::sig("def read(self, driver)"));
    nb::setattr(iface_cls, "read", read);

    nb::object write = nb::cpp_function(
        [](const PyAsgVarInterface& self, nb::handle driver_obj, nb::handle value) {
            PyHmiDriver& driver = driver_from_py(driver_obj);
            auto borrow = driver.flag.borrow();
            // This is checked before the connection, so a read-only interface raises
            // PermissionError even when its registration no longer stands.
            if (!self.writable)
                vpy::raise(PyExc_PermissionError,
                           self.field_input ? "Port is not writable" : "This ASG variable is read-only");
            check_connection(self, driver);
            const AsgEntry& e = *self.entry;
            std::vector<std::uint8_t> bytes = pack(value_from_py(e.tag, value, "value"));
            // Each register holds 2 bytes. An entry of size 2 accepts up to 4 bytes, and 6 bytes
            // raises "Value needs 3 registers". A shorter value is written to the first registers
            // only.
            if (bytes.size() > 2 * static_cast<std::size_t>(e.size))
                vpy::raise(PyExc_ValueError, "Value needs " + std::to_string(bytes.size() / 2) +
                                                 " registers but the ASG variable has " + std::to_string(e.size));
            auto words = bytes_to_i16(ByteView(bytes.data(), bytes.size()));
            auto handle = take(driver.core.write_registers(e.address, words));
            // py_caster_null means the write's reply is converted to no value.
            return make_py_handle(std::move(handle.generic), py_caster_null, e.var_slice_range.start,
                                  e.var_slice_range.len);
        },
        nb::is_method(), nb::name("write"), nb::scope(iface_cls), nb::arg("driver").none(),
        nb::arg("value").none(), nb::sig("def write(self, driver, value)"));
    nb::setattr(iface_cls, "write", write);
    (void)m;
}

}  // namespace velmora::hmi::asg::py
