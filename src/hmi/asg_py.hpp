// ASG registration and the AsgInterface class as Python sees them: the keyword readers and
// selector matching of HmiDriver's four registration methods, the registration step
// (make_asg_interface) over a driver's registry and its Command port, and AsgInterface objects.
// The pure registration rules live in hmi/asg_handle.hpp.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "hmi/asg_handle.hpp"
#include "kit/time_util.hpp"

namespace velmora::hmi::asg::py {

namespace nb = nanobind;

inline constexpr const char* kPyTarget = "velmora::hmi::py";
inline constexpr const char* kDriverTarget = "velmora::hmi";

// The registration methods of HmiDriver.
enum class Method : std::uint8_t { RegisterAsg, RegisterAsgArray, RegisterSysvarAsg, RegisterSysvarAsgArray };
const char* method_name(Method);

// One registration call after its arguments were read.
struct Request {
    RegistrationArgs args;
    std::uint64_t count = 1;
    Duration timeout;
};

// The placement HmiDriver's constructor takes (first_asg_register 1 to 65535, first_asg_entry 1
// to 80); ValueError naming the argument for a value out of range, TypeError for a non-integer.
AsgPlacement placement_from_py(nb::handle first_asg_register, nb::handle first_asg_entry);

// Reads a registration method's positional and keyword arguments in the documented order;
// raises TypeError, KeyError, OverflowError or ValueError as each argument demands.
Request read_request(Method method, const nb::args& args, const nb::kwargs& kwargs);

// Where a registration sends its SETASG command. `send` queues the command (raising when it
// cannot be queued: nothing was sent); `wait` waits for the controller's acknowledgement
// (raising TimeoutError "Timeout" or the driver's error).
class CommandPort {
public:
    virtual ~CommandPort() = default;
    virtual void send(const std::string& command) = 0;
    // Waits for the acknowledgement of what send sent, raising what ends it otherwise;
    // `refused` runs first when the controller refused the command.
    virtual void wait(Duration timeout, const std::function<void()>& refused) = 0;
};

// The object behind AsgInterface: immutable once made.
struct PyAsgVarInterface {
    std::shared_ptr<const AsgEntry> entry;
    std::uint64_t count = 0;
    bool writable = false;
    bool field_input = false;  // read-only because it is an input signal read from the field
    // The registry of the driver it was made on.
    std::uint64_t epoch = 0;
};

// Registers the variable of `request` with `registry`: a remembered name is answered without
// traffic; a new one gets the next free registers, sends SETASG through `port` and waits.
// Returns a new AsgInterface object.
nb::object make_asg_interface(AsgRegistry& registry, const Request& request, CommandPort& port);

// The full method: reads the arguments, then registers.
nb::object register_method(Method method, AsgRegistry& registry, CommandPort& port, const nb::args& args,
                           const nb::kwargs& kwargs);

// The AsgInterface class (read and write are added by the driver's bindings).
nb::class_<PyAsgVarInterface> register_interface_class(nb::module_& m);
// Internal entry points: a registration probe with a scripted Command port, and the fields of an
// interface.
void register_registration_internal(nb::module_ internal);

}  // namespace velmora::hmi::asg::py
