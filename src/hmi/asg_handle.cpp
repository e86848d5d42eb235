// ASG registration: variable names, per-kind constants and the register allocation of a driver.
#include "hmi/asg_handle.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace velmora::hmi::asg {

namespace {

// The counter starts at 1 and fetch_add is atomic, so each call returns a number no earlier call
// in the process returned, even across threads. Relaxed order is enough because nothing else is
// published with the value.
std::uint64_t next_epoch() {
    static std::atomic<std::uint64_t> counter{1};
    return counter.fetch_add(1, std::memory_order_relaxed);
}

// For start 3 and len 4 this gives "@3.4", which goes after the closing bracket or the
// system-variable name. With no range it adds nothing. valid_sysvar_name refuses '@' in the name
// that comes before it.
std::string suffix(const Range& range) {
    if (!range) return {};
    return "@" + std::to_string(range->start) + "." + std::to_string(range->len);
}

// Group 2 gives "G2:", which goes inside the brackets, as in "PR[G2:5]". An absent group adds
// nothing.
std::string group_prefix(const std::optional<std::uint8_t>& group) {
    if (!group) return {};
    return "G" + std::to_string(*group) + ":";
}

// Index 12 gives "12", or "S12" for a simulated signal.
std::string index_text(std::uint16_t index, bool simulation) {
    return (simulation ? "S" : "") + std::to_string(index);
}

// The plan for a kind, before the range is applied.
AsgPlan make(std::string name, std::uint16_t per_item, float multiply, AsgTag tag, bool writable, const Range& range) {
    AsgPlan p;
    p.entry.var_name = std::move(name);
    p.entry.multiply = multiply;
    p.entry.tag = tag;
    p.writable = writable;
    // With a range, the size is the range's len and the slice is the range itself. Without one,
    // the slice covers one whole item. For example, per_item 50 with no range gives size 50 and
    // slice {0, 50}, while range {1, 6} gives size 6 and slice {1, 6}.
    if (range) {
        p.entry.size = range->len;
        p.entry.var_slice_range = *range;
    } else {
        p.entry.size = per_item;
        p.entry.var_slice_range = {0, per_item};
    }
    return p;
}

// An I/O signal: "DI[12]", or "DI[S12]" when simulated. Inputs read from the field are read-only.
AsgPlan io_plan(const char* signal, std::uint16_t index, bool simulation, bool input, AsgTag tag) {
    // Every I/O plan takes 2 registers per item with multiply 1 and no range. It is writable
    // unless it is an input that is not simulated: DO[4] and DI[S4] are writable, and DI[4] is
    // read-only.
    AsgPlan p = make(std::string(signal) + "[" + index_text(index, simulation) + "]", 2, 1, tag,
                     simulation || !input, std::nullopt);
    // write uses field_input only to pick its PermissionError text.
    p.field_input = input && !simulation;
    return p;
}

// Whether a system-variable name is the plain form of an input signal read from the field
// ("DI[3]", "gi[12]"): such a registration is read-only like the signal registered as a signal.
bool names_field_input(std::string_view name) {
    // The names are upper case because the family is upper-cased before comparing, so "gi[12]"
    // matches GI. Output families are not listed, so "DO[3]" stays writable.
    static constexpr std::string_view kInputs[] = {"DI", "RI", "UI", "SI", "WI", "WSI", "GI", "AI"};
    const auto open = name.find('[');
    // The name needs a '[', at least one character before a closing ']', and must end at that ']'.
    // For "DI[]" the size is 4 and open is 2, and 4 < 5 refuses it. For "DI[3]" the size is 5, so
    // it passes.
    if (open == std::string_view::npos || name.size() < open + 3 || name.back() != ']') return false;
    std::string family;
    for (char c : name.substr(0, open)) family.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    bool known = false;
    for (auto in : kInputs) known = known || family == in;
    if (!known) return false;
    // Only digits may sit between the brackets. "DI[S3]" therefore does not count as a field
    // input, and a simulated signal registered by its system-variable name stays writable.
    for (char c : name.substr(open + 1, name.size() - open - 2))
        if (c < '0' || c > '9') return false;
    return true;
}

std::uint64_t whole_size(const AsgPlan& plan, std::uint64_t count) {
    // Single plans (current positions) keep one item's size whatever the count. Otherwise the size
    // is per-item size times count: 50 × 3 = 150.
    if (plan.single) return plan.entry.size;
    // A 16-bit size times a count can pass 64 bits only for counts no registration could ever map.
    if (count > (std::uint64_t{1} << 32)) return std::uint64_t{1} << 48;
    return static_cast<std::uint64_t>(plan.entry.size) * count;
}

}  // namespace

const char* name_text(BoolIoSignal s) {
    // Each table is indexed by the enumerator's position, so its order must follow the enum's
    // declaration order in the header.
    static constexpr const char* kNames[] = {"DI", "DO", "RI", "RO", "UI", "UO", "SI", "SO", "WI", "WO", "WSI", "WSO"};
    return kNames[static_cast<std::size_t>(s)];
}
const char* name_text(IntIoSignal s) {
    static constexpr const char* kNames[] = {"GI", "GO", "AI", "AO"};
    return kNames[static_cast<std::size_t>(s)];
}
const char* name_text(AlarmSource s) {
    static constexpr const char* kNames[] = {"", "E", "P", "M", "A", "S"};
    return kNames[static_cast<std::size_t>(s)];
}
const char* name_text(ProgramStatusKind k) {
    static constexpr const char* kNames[] = {"", "M", "K", "MK"};
    return kNames[static_cast<std::size_t>(k)];
}

// BoolIoSignal alternates input and output in declaration order: DigitalInput is 0, DigitalOutput
// is 1, and so on.
bool is_input(BoolIoSignal s) { return static_cast<std::uint8_t>(s) % 2 == 0; }
bool is_input(IntIoSignal s) { return s == IntIoSignal::GroupInput || s == IntIoSignal::AnalogInput; }

std::string message(RegistrationError e, const AsgPlacement& placement) {
    switch (e) {
        case RegistrationError::InvalidName: return "Invalid system variable name";
        case RegistrationError::RangeStart:
            return "A range for a position or alarm variable must start at 0 or 1";
        case RegistrationError::TooLarge:
            // With the default placement the range starts at register 1.
            return "ASG registration does not fit in registers " + std::to_string(placement.first_register) + " to " +
                   std::to_string(kLastAsgRegister);
        case RegistrationError::Conflict:
            return "ASG variable is already registered with another value type or count";
        case RegistrationError::TableFull: {
            // first_entry 71 gives entries() = 10, which reads as "10 assignments (entries 71 to
            // 80)".
            const std::uint32_t n = placement.entries();
            return "ASG registration does not fit in the controller's assignment table: this driver may make " +
                   std::to_string(n) + (n == 1 ? " assignment" : " assignments") + " (entries " +
                   std::to_string(placement.first_entry) + " to " + std::to_string(kAsgTableEntries) +
                   "), and every one is taken";
        }
    }
    // This is reached only for a value that is none of the enumerators, since every case returns.
    return "ASG registration refused";
}

bool valid_sysvar_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        const auto b = static_cast<unsigned char>(c);
        // Spaces, control bytes and every byte from 0x80 up (such as UTF-8) are refused, along
        // with '@'.
        if (b < 0x21 || b > 0x7E || c == '@') return false;
    }
    return true;
}

std::variant<AsgPlan, RegistrationError> plan(const RegistrationArgs& args) {
    auto checked = [](AsgPlan p, const Range& range) -> std::variant<AsgPlan, RegistrationError> {
        const AsgTag tag = p.entry.tag;
        // Only position and alarm plans are refused here. A start of 0 or 1, or no range, passes.
        if (range && range->start >= 2 && (tag == AsgTag::Position || tag == AsgTag::Alarm))
            return RegistrationError::RangeStart;
        return p;
    };
    return std::visit(
        [&](const auto& a) -> std::variant<AsgPlan, RegistrationError> {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, NumRegArgs>) {
                // Numeric registers take 2 registers per item with multiply 0. String registers
                // take 40 with multiply 1. Both are writable.
                return make("R[" + std::to_string(a.index) + "]" + suffix(a.range), 2, 0, AsgTag::Real, true, a.range);
            } else if constexpr (std::is_same_v<A, StringRegArgs>) {
                return make("SR[" + std::to_string(a.index) + "]" + suffix(a.range), 40, 1, AsgTag::String, true,
                            a.range);
            } else if constexpr (std::is_same_v<A, PosRegArgs>) {
                return checked(make("PR[" + group_prefix(a.group) + std::to_string(a.index) + "]" + suffix(a.range),
                                    50, 0, AsgTag::Position, true, a.range),
                               a.range);
            } else if constexpr (std::is_same_v<A, CurPosArgs>) {
                // A current position is read-only, and single makes whole_size ignore the count.
                AsgPlan p = make("POS[" + group_prefix(a.group) + std::to_string(a.frame) + "]" + suffix(a.range), 50,
                                 0, AsgTag::Position, false, a.range);
                p.single = true;
                return checked(std::move(p), a.range);
            } else if constexpr (std::is_same_v<A, AlarmArgs>) {
                // The source text comes before the line: Active gives "ALM[3]", and History gives
                // "ALM[E3]".
                return checked(make("ALM[" + std::string(name_text(a.source)) + std::to_string(a.line) + "]" +
                                        suffix(a.range),
                                    100, 1, AsgTag::Alarm, false, a.range),
                               a.range);
            } else if constexpr (std::is_same_v<A, ProgramStatusArgs>) {
                // Program status skips checked, so a range with any start is accepted.
                return make("PRG[" + std::string(name_text(a.kind)) + std::to_string(a.task) + "]" + suffix(a.range),
                            18, 1, AsgTag::Program, false, a.range);
            } else if constexpr (std::is_same_v<A, BoolIoArgs>) {
                return io_plan(name_text(a.signal), a.index, a.simulation, is_input(a.signal), AsgTag::Bool);
            } else if constexpr (std::is_same_v<A, IntIoArgs>) {
                return io_plan(name_text(a.signal), a.index, a.simulation, is_input(a.signal), AsgTag::Short);
            } else {
                // The name is validated before anything is built. Per item and multiply come from
                // the tag: Bool 2 and 1, String 40 and 1, Position 50 and 0, and every other tag 2
                // and 0.
                if (!valid_sysvar_name(a.name)) return RegistrationError::InvalidName;
                std::uint16_t per_item = 2;
                float multiply = 0;
                switch (a.tag) {
                    case AsgTag::Bool: multiply = 1; break;
                    case AsgTag::String: per_item = 40; multiply = 1; break;
                    case AsgTag::Position: per_item = 50; break;
                    default: break;
                }
                AsgPlan p = make(a.name + suffix(a.range), per_item, multiply, a.tag, true, a.range);
                // The check runs on the name without the range suffix.
                if (names_field_input(a.name)) {
                    p.writable = false;
                    p.field_input = true;
                }
                return checked(std::move(p), a.range);
            }
        },
        args);
}

AsgRegistry::AsgRegistry(AsgPlacement placement)
    : placement_(placement), next_address_(placement.first_register), epoch_(next_epoch()) {}

std::shared_ptr<const AsgEntry> AsgRegistry::find(const std::string& var_name) const {
    auto it = entries_.find(var_name);
    // The returned pointer is a copy of the shared pointer. While a caller keeps it, restore_plan
    // treats the entry as held.
    return it == entries_.end() ? nullptr : it->second;
}

std::variant<AsgEntry, RegistrationError> AsgRegistry::allocate(const AsgPlan& plan, std::uint64_t count) const {
    // allocate takes nothing. The caller must call reserve before sending, or a second allocate
    // returns the same address.
    const std::uint64_t size = whole_size(plan, count);
    // The last register, address + size - 1, must not pass 65535.
    if (size > kLastAsgRegister || next_address_ + size > kLastAsgRegister + 1) return RegistrationError::TooLarge;
    // A driver placed after entries other programs use is refused its own assignment past the
    // table's end before anything is sent; with the whole table its own (the default), the
    // controller is left to answer, as it answers a table that other programs filled.
    if (placement_.first_entry > 1 && entries_taken_ >= placement_.entries()) return RegistrationError::TableFull;
    AsgEntry e = plan.entry;
    e.address = static_cast<std::uint16_t>(next_address_);
    // The checks above keep size at or below 65535, so it fits in 16 bits.
    e.size = static_cast<std::uint16_t>(size);
    return e;
}

void AsgRegistry::reserve(const AsgEntry& entry) {
    const std::uint32_t end = static_cast<std::uint32_t>(entry.address) + entry.size;
    // next_address_ only moves forward. Every call counts one table entry, whatever the entry's
    // size.
    if (end > next_address_) next_address_ = end;
    ++entries_taken_;
}

void AsgRegistry::release(const AsgEntry& entry) {
    // Registers come back only when the entry ends exactly at next_address_, that is, when it was
    // the last one reserved. An earlier entry would leave a gap. The count never drops below zero.
    if (std::uint32_t{entry.address} + entry.size == next_address_) next_address_ = entry.address;
    if (entries_taken_ > 0) --entries_taken_;
}

void AsgRegistry::insert(std::shared_ptr<const AsgEntry> entry) {
    std::string key = entry->var_name;
    // The key is copied before the pointer is moved. An entry already under that name is replaced.
    entries_.insert_or_assign(std::move(key), std::move(entry));
}

void AsgRegistry::clear() {
    entries_.clear();
    refused_.clear();
    next_address_ = placement_.first_register;
    entries_taken_ = 0;
    // The new epoch makes check_connection reject every interface created before.
    epoch_ = next_epoch();
}

bool AsgRegistry::holds(const AsgEntry& entry) const {
    auto it = entries_.find(entry.var_name);
    // This compares object identity, not field equality. An entry re-created under the same name
    // makes older interfaces fail.
    return it != entries_.end() && it->second.get() == &entry;
}

std::vector<std::shared_ptr<const AsgEntry>> AsgRegistry::restore_plan() {
    refused_.clear();
    std::vector<std::shared_ptr<const AsgEntry>> kept;
    // next_address_ is rebuilt as the highest end among the kept entries. Gaps left by erased
    // entries between kept ones stay unused; space after the last kept one is reused. For example,
    // with entries kept at 1 (size 2) and 10 (size 4), next_address_ becomes 14.
    next_address_ = placement_.first_register;
    for (auto it = entries_.begin(); it != entries_.end();) {
        // Held by the registry alone: no interface can read it again, nor a registration find it
        // by name after the controller forgot it, so it is assigned anew when next registered.
        // Registry calls hold the driver exclusively; an interface dropped meanwhile on another
        // thread only makes one assignment more.
        if (it->second.use_count() <= 1) {
            it = entries_.erase(it);
            continue;
        }
        kept.push_back(it->second);
        next_address_ = std::max<std::uint32_t>(next_address_, std::uint32_t{it->second->address} + it->second->size);
        ++it;
    }
    // Every kept entry will be sent again, so each one takes a table entry.
    entries_taken_ = static_cast<std::uint32_t>(kept.size());
    // Addresses were handed out in registration order.
    std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a->address < b->address; });
    return kept;
}

void AsgRegistry::refuse(const std::shared_ptr<const AsgEntry>& entry, std::string why) {
    auto it = entries_.find(entry->var_name);
    // The entry is erased only if the map still holds this same object. next_address_ is left
    // alone, and refused_ keeps the object alive.
    if (it != entries_.end() && it->second == entry) entries_.erase(it);
    if (entries_taken_ > 0) --entries_taken_;
    refused_.emplace_back(entry, std::move(why));
}

const std::string* AsgRegistry::refusal(const AsgEntry& entry) const {
    // This is a linear scan by identity. refused_ is emptied by restore_plan and clear.
    for (const auto& [e, why] : refused_)
        if (e.get() == &entry) return &why;
    return nullptr;
}

std::variant<std::shared_ptr<const AsgEntry>, RegistrationError> reuse(std::shared_ptr<const AsgEntry> remembered,
                                                                       const AsgPlan& plan, std::uint64_t count) {
    const AsgEntry& want = plan.entry;
    // The name is not compared, since the caller found `remembered` by it, and neither is the
    // writable flag. An entry of size 6 (3 items × 2) conflicts with a request for 4 items (size
    // 8).
    if (remembered->tag != want.tag || remembered->multiply != want.multiply ||
        remembered->var_slice_range.start != want.var_slice_range.start ||
        remembered->var_slice_range.len != want.var_slice_range.len ||
        remembered->size != whole_size(plan, count))
        return RegistrationError::Conflict;
    return remembered;
}

}  // namespace velmora::hmi::asg
