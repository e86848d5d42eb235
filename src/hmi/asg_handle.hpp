// ASG registration without Python or sockets: the selector enumerations, one argument record per
// kind of controller variable, the variable name and entry each record produces, and the
// driver's registry of entries with its register allocation. The Python methods that fill these
// records live in hmi/asg_py.cpp; the entry and its SETASG text in hmi/proto/asg.hpp.
//
// Nothing here is on an I/O path; a registry belongs to one driver and is only touched by calls
// that hold that driver exclusively.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "hmi/proto/asg.hpp"

namespace velmora::hmi::asg {

// ---------------------------------------------------------------------------------------------
// Selector enumerations: the member's value is its position; the name text goes into the
// variable name.

enum class BoolIoSignal : std::uint8_t {
    DigitalInput,
    DigitalOutput,
    RobotInput,
    RobotOutput,
    UopInput,
    UopOutput,
    SopInput,
    SopOutput,
    WeldInput,
    WeldOutput,
    WireStickInput,
    WireStickOutput,
};
enum class IntIoSignal : std::uint8_t { GroupInput, GroupOutput, AnalogInput, AnalogOutput };
enum class AlarmSource : std::uint8_t { Active, History, PasswordLog, Motion, Application, System };
enum class ProgramStatusKind : std::uint8_t { Default, MacroCaller, KarelCaller, MacroOrKarel };

// "DI", "GO", "" (AlarmSource::Active), "MK" ...
const char* name_text(BoolIoSignal);
const char* name_text(IntIoSignal);
const char* name_text(AlarmSource);
const char* name_text(ProgramStatusKind);

// Whether the signal is one the controller reads from the field (the even members: DI, RI, UI,
// SI, WI, WSI; GI, AI).
bool is_input(BoolIoSignal);
bool is_input(IntIoSignal);

// ---------------------------------------------------------------------------------------------
// Argument records, one per kind of variable

using Range = std::optional<SliceRange>;

struct NumRegArgs {
    std::uint16_t index = 0;
    Range range;
};
struct StringRegArgs {
    std::uint16_t index = 0;
    Range range;
};
struct PosRegArgs {
    std::uint16_t index = 0;
    std::optional<std::uint8_t> group;
    Range range;
};
struct CurPosArgs {
    std::int8_t frame = 0;
    std::optional<std::uint8_t> group;
    Range range;
};
struct AlarmArgs {
    AlarmSource source = AlarmSource::Active;
    std::uint16_t line = 0;
    Range range;
};
struct ProgramStatusArgs {
    std::uint16_t task = 0;
    ProgramStatusKind kind = ProgramStatusKind::Default;
    Range range;
};
struct BoolIoArgs {
    BoolIoSignal signal = BoolIoSignal::DigitalInput;
    std::uint16_t index = 0;
    bool simulation = false;
};
struct IntIoArgs {
    IntIoSignal signal = IntIoSignal::GroupInput;
    std::uint16_t index = 0;
    bool simulation = false;
};
// A system variable; `tag` is Integer, Real, Bool, String or Position and selects the value type.
struct SysVarArgs {
    std::string name;
    Range range;
    AsgTag tag = AsgTag::Integer;
};

using RegistrationArgs = std::variant<NumRegArgs, StringRegArgs, PosRegArgs, CurPosArgs, AlarmArgs,
                                      ProgramStatusArgs, BoolIoArgs, IntIoArgs, SysVarArgs>;

// ---------------------------------------------------------------------------------------------
// Placement

// The %R registers an assignment may use, and the entries of the controller's one assignment
// table ($SNPX_ASG[1] to [80]), which every SNPX client of the controller shares.
inline constexpr std::uint32_t kLastAsgRegister = 65535;
inline constexpr std::uint32_t kAsgTableEntries = 80;

// Where one driver places its assignments, so that programs sharing a controller stay apart:
// its registrations take consecutive registers from `first_register` upward, and it counts the
// entries before `first_entry` as another program's, so it makes at most the entries from
// `first_entry` to the last (81 - first_entry assignments per connection). The controller picks
// the entry a SETASG fills (the command names none): the count is all this bounds, and only for
// a placement after others' entries (first_entry above 1); at 1 the controller's refusal stands.
struct AsgPlacement {
    std::uint16_t first_register = 1;  // 1 to kLastAsgRegister
    std::uint8_t first_entry = 1;      // 1 to kAsgTableEntries

    std::uint32_t entries() const { return kAsgTableEntries + 1 - first_entry; }
};

// ---------------------------------------------------------------------------------------------
// From arguments to an entry

// Why a registration is refused before anything is sent.
enum class RegistrationError : std::uint8_t {
    InvalidName,       // system-variable name not printable ASCII, empty, or holding '@'
    RangeStart,        // a position or alarm range starting at 2 or later
    TooLarge,          // more than 65535 registers, or a last register beyond 65535
    Conflict,          // the name is remembered with another value type or size
    TableFull,         // every table entry of the driver's placement is taken on this connection
};
// The ValueError text of each refusal, for a driver placed at `placement`.
std::string message(RegistrationError, const AsgPlacement& placement = {});

// A system-variable name goes into a text command that the controller splits at spaces and
// carriage returns; only non-empty printable ASCII (0x21-0x7E) without '@' is accepted.
bool valid_sysvar_name(std::string_view name);

// What one registration asks for: the entry without its address (size is one item's registers,
// or the range's len) and the interface's writable flag.
struct AsgPlan {
    AsgEntry entry;
    bool writable = true;
    bool single = false;       // current positions hold one value whatever the count
    bool field_input = false;  // an input signal read from the field (not simulated)
};

// The variable name, registers per item, multiply, tag and writable flag of a record, or the
// refusal. Input signals read from the field are read-only unless simulated.
std::variant<AsgPlan, RegistrationError> plan(const RegistrationArgs& args);

// ---------------------------------------------------------------------------------------------
// Registry

// The entries one driver has registered, keyed by variable name, and the registers they take.
// They outlive a connection: each new connection makes again, in the order they were first made
// (address order), the assignments of the entries an AsgInterface still holds (restore_plan), so
// those interfaces keep working; the others are forgotten. Registers whose SETASG was sent but
// not acknowledged stay reserved until then, so no later registration overlaps them. Each registry
// has its own epoch, unique in the process; interfaces remember it to refuse use with another
// driver. Allocation stays within the driver's placement: registers from its first one, and no
// more assignments on one connection than its entries.
class AsgRegistry {
public:
    explicit AsgRegistry(AsgPlacement placement = {});

    const AsgPlacement& placement() const { return placement_; }

    // The remembered entry for a name, or null.
    std::shared_ptr<const AsgEntry> find(const std::string& var_name) const;
    // Whether `entry` is the one remembered under its name.
    bool holds(const AsgEntry& entry) const;

    // Completes `plan` for `count` items: the whole size and the first free address. Refused
    // with TooLarge when the registers would pass 65535, with TableFull when the placement's
    // entries are all taken.
    std::variant<AsgEntry, RegistrationError> allocate(const AsgPlan& plan, std::uint64_t count) const;

    // Marks the entry's registers and one table entry as taken (before its SETASG is sent).
    void reserve(const AsgEntry& entry);
    // Takes back the reservation of the entry reserved last, whose SETASG the controller refused:
    // it maps nothing, so its registers and its table entry are free again.
    void release(const AsgEntry& entry);
    // Records an acknowledged entry, reserved before.
    void insert(std::shared_ptr<const AsgEntry> entry);
    // Forgets every entry and reservation and starts a new epoch.
    void clear();

    // For a new connection, whose handshake has cleared the controller's assignments: forgets the
    // entries no interface holds any more and every reservation, and returns the others in the
    // order they were registered, to be assigned again at the same registers.
    std::vector<std::shared_ptr<const AsgEntry>> restore_plan();
    // Forgets an entry the controller refused to assign again, and why (`why`, for its
    // interfaces' errors); the refusals of the connection before are forgotten by restore_plan.
    // Its registers stay taken; its table entry is free again.
    void refuse(const std::shared_ptr<const AsgEntry>& entry, std::string why);
    // Why `entry` was refused on this connection, or null.
    const std::string* refusal(const AsgEntry& entry) const;

    std::uint64_t epoch() const { return epoch_; }
    std::size_t size() const { return entries_.size(); }

private:
    std::unordered_map<std::string, std::shared_ptr<const AsgEntry>> entries_;
    // Refused entries, kept alive so that their addresses name no other entry.
    std::vector<std::pair<std::shared_ptr<const AsgEntry>, std::string>> refused_;
    AsgPlacement placement_;
    std::uint32_t next_address_;        // one past the last taken register
    std::uint32_t entries_taken_ = 0;   // SETASGs of this connection that may hold a table entry
    std::uint64_t epoch_;
};

// What a registration with `plan` gets for a remembered entry: the entry itself when the value
// type and size agree, else Conflict.
std::variant<std::shared_ptr<const AsgEntry>, RegistrationError> reuse(std::shared_ptr<const AsgEntry> remembered,
                                                                       const AsgPlan& plan, std::uint64_t count);

}  // namespace velmora::hmi::asg
