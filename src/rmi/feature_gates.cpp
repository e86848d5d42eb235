/*
 * Checks a JSON request against per-field gates: a minimum major version, a required software
 * option, or keys that must or must not appear alongside. Gates sit in constant tables, with rows
 * keyed by a field name grouped into named entries. check_request collects the member names plus
 * the wire name, and check_keys runs the locks of each matching row through validate, stopping at
 * the first failure, which FeatureGateFailure::display renders.
 */
#include "rmi/feature_gates.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <type_traits>

namespace velmora::rmi {

// Each alternative gets its own sentence after the field name; a MajorVersionTooLow{5} on ALIM
// shows "ALIM: Requires major version 5 or higher", and an option enums::name_of cannot name is
// shown by its number.
std::string FeatureGateFailure::display() const {
    return std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, MissingField>) {
                return field + ": Field '" + r.key + "' is missing, required by '" + r.context + "'";
            } else if constexpr (std::is_same_v<T, ConflictingField>) {
                return field + ": Field '" + r.key + "' is unsupported when used with '" + r.context + "'";
            } else if constexpr (std::is_same_v<T, MajorVersionTooLow>) {
                return field + ": Requires major version " + std::to_string(r.min) + " or higher";
            } else {
                const char* name = enums::name_of(r.option);
                return field + ": Missing software option '" +
                       (name ? std::string(name) : std::to_string(static_cast<std::uint16_t>(r.option))) + "'";
            }
        },
        reason);
}

namespace feature_gates {
namespace {

using L = FeatureLock;
constexpr FeatureLock kAlim[] = {{L::MinMajorVersion{5}}, {L::RequiredOption{SoftwareOptions::R921}}};
constexpr FeatureLock kToolOffset[] = {{L::MinMajorVersion{4}}};
// Any one of the five LCB fields brings in this whole lock set, so each of them requires all five
// to be present.
constexpr FeatureLock kLcb[] = {{L::RequiredField{"LCBType"}},
                                {L::RequiredField{"LCBValue"}},
                                {L::RequiredField{"PortType"}},
                                {L::RequiredField{"portNumber"}},
                                {L::RequiredField{"portValue"}}};
constexpr FeatureLock kMrot[] = {{L::RequiredOption{SoftwareOptions::R640}}, {L::RequiredField{"WristJoint"}}};
constexpr FeatureLock kCall[] = {{L::MinMajorVersion{4}}};

constexpr FeatureLockRow kAllRows[] = {
    {"ALIM", kAlim},       {"ALIMREG", kAlim},   {"ToolOffsetPRNumber", kToolOffset},
    {"LCBType", kLcb},     {"LCBValue", kLcb},   {"PortType", kLcb},
    {"portNumber", kLcb},  {"portValue", kLcb},  {"MROT", kMrot},
};
// This row matches because check_request appends the wire name to the keys; FRC_Call at major
// version 3 fails with "FRC_Call: Requires major version 4 or higher".
constexpr FeatureLockRow kPacketRows[] = {{"FRC_Call", kCall}};

constexpr FeatureLockEntry kRegistry[] = {{"ALL", kAllRows}, {"PACKET", kPacketRows}};

bool contains(std::span<const std::string_view> keys, std::string_view k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
}

}  // namespace

const FeatureLockEntry* lookup(std::string_view name) {
    for (const auto& e : kRegistry)
        if (name == e.name) return &e;
    return nullptr;
}

// Tests one lock and returns a failure carrying field for an unmet condition, nullopt when it
// holds; the final branch is the lock that forbids a key. Failures from missing or conflicting
// fields use "unknown" as their context.
std::optional<FeatureGateFailure> validate(const FeatureLock& lock, std::string field, std::uint8_t major_version,
                                           std::span<const std::uint16_t> options,
                                           std::span<const std::string_view> present_keys) {
    return std::visit(
        [&](const auto& l) -> std::optional<FeatureGateFailure> {
            using T = std::decay_t<decltype(l)>;
            if constexpr (std::is_same_v<T, L::MinMajorVersion>) {
                if (major_version < l.min) return FeatureGateFailure{std::move(field), FeatureGateFailure::MajorVersionTooLow{l.min}};
            } else if constexpr (std::is_same_v<T, L::RequiredOption>) {
                const auto want = static_cast<std::uint16_t>(l.option);
                if (std::find(options.begin(), options.end(), want) == options.end())
                    return FeatureGateFailure{std::move(field), FeatureGateFailure::MissingSoftwareOption{l.option}};
            } else if constexpr (std::is_same_v<T, L::RequiredField>) {
                if (!contains(present_keys, l.key))
                    return FeatureGateFailure{std::move(field), FeatureGateFailure::MissingField{l.key, "unknown"}};
            } else {
                if (contains(present_keys, l.key))
                    return FeatureGateFailure{std::move(field), FeatureGateFailure::ConflictingField{l.key, "unknown"}};
            }
            return std::nullopt;
        },
        lock.v);
}

namespace {

// The entries whose rows a request of this wire name meets: its own, "ALL", "PACKET".
std::array<const FeatureLockEntry*, 3> entries_for(std::string_view wire_name) {
    // Keeps ALL and PACKET from being visited twice when the wire name equals one of them; a name
    // with no entry yields nullptr, which callers skip.
    const bool own_entry = wire_name != "ALL" && wire_name != "PACKET";
    return {own_entry ? lookup(wire_name) : nullptr, lookup("ALL"), lookup("PACKET")};
}

}  // namespace

// True when any key names a row in the entries for the last key, without checking that row's
// locks; an empty list looks up the empty name and meets only ALL and PACKET.
bool any_row_for(std::span<const std::string_view> keys) {
    for (const FeatureLockEntry* entry : entries_for(keys.empty() ? std::string_view() : keys.back())) {
        if (entry == nullptr) continue;
        for (const auto& row : entry->rows)
            if (contains(keys, row.field)) return true;
    }
    return false;
}

std::optional<FeatureGateFailure> check_keys(std::span<const std::string_view> keys, std::uint8_t major_version,
                                             std::span<const std::uint16_t> options) {
    // Entries are walked in the order own, ALL, PACKET, then rows and locks in table order. For
    // example, the keys LCBType and LCBValue plus a wire name at major 5 match the LCBType row,
    // pass its first two locks and fail with "LCBType: Field 'PortType' is missing, required by
    // 'unknown'".
    for (const FeatureLockEntry* entry : entries_for(keys.empty() ? std::string_view() : keys.back())) {
        if (entry == nullptr) continue;
        for (const auto& row : entry->rows) {
            if (!contains(keys, row.field)) continue;
            for (const auto& lock : row.locks)
                if (auto f = validate(lock, row.field, major_version, options, keys)) return f;
        }
    }
    return std::nullopt;
}

std::optional<FeatureGateFailure> check_request(const json::Value& request, std::string_view wire_name,
                                                std::uint8_t major_version, std::span<const std::uint16_t> options) {
    // The views borrow the request's member names and wire_name, so they stay valid only during
    // this call; a non-object request contributes just its wire name.
    std::vector<std::string_view> keys;
    if (request.is_object()) {
        keys.reserve(request.object().size() + 1);
        for (const auto& m : request.object()) keys.emplace_back(m.first);
    }
    keys.push_back(wire_name);
    return check_keys(keys, major_version, options);
}

}  // namespace feature_gates
}  // namespace velmora::rmi
