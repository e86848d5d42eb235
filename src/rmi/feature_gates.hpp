// Feature locks: members of RMI requests that need newer controller software, an optional
// software package, or companion members. Requests are checked against a static table before
// they are queued. The checks themselves are in feature_gates.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kit/enum_table.hpp"
#include "kit/json.hpp"

namespace velmora::rmi {

// Controller software options a user can declare in the driver configuration.
enum class SoftwareOptions : std::uint16_t { R921 = 921, R792 = 792, R640 = 640, R904 = 904, R806 = 806 };

}  // namespace velmora::rmi

template <>
struct velmora::enums::Table<velmora::rmi::SoftwareOptions> {
    using R = Row<velmora::rmi::SoftwareOptions>;
    using enum velmora::rmi::SoftwareOptions;
    static constexpr std::array rows = {R{R921, "R921"}, R{R792, "R792"}, R{R640, "R640"}, R{R904, "R904"},
                                        R{R806, "R806"}};
};

namespace velmora::rmi {

struct FeatureLock {
    struct MinMajorVersion { std::uint8_t min; };
    struct RequiredOption { SoftwareOptions option; };
    struct RequiredField { const char* key; };
    struct ExcludedField { const char* key; };
    std::variant<MinMajorVersion, RequiredOption, RequiredField, ExcludedField> v;
};

struct FeatureLockRow {
    const char* field;
    std::span<const FeatureLock> locks;
};

struct FeatureLockEntry {
    const char* name;  // "ALL", "PACKET" or a packet's wire name
    std::span<const FeatureLockRow> rows;
};

// Why a lock failed; every variant carries the row's field name.
struct FeatureGateFailure {
    struct MissingField { std::string key, context; };
    struct ConflictingField { std::string key, context; };
    struct MajorVersionTooLow { std::uint8_t min; };
    struct MissingSoftwareOption { SoftwareOptions option; };

    std::string field;
    std::variant<MissingField, ConflictingField, MajorVersionTooLow, MissingSoftwareOption> reason;

    // "ALIM: Requires major version 5 or higher", "MROT: Field 'WristJoint' is missing, required
    // by 'unknown'", "ALIM: Missing software option 'R921'", ...
    std::string display() const;
};

namespace feature_gates {

// Checks one lock for one present field. `field` is moved into the failure.
std::optional<FeatureGateFailure> validate(const FeatureLock& lock, std::string field, std::uint8_t major_version,
                                           std::span<const std::uint16_t> options,
                                           std::span<const std::string_view> present_keys);

// The first registered entry with this name, or nullptr.
const FeatureLockEntry* lookup(std::string_view name);

// Checks a request by its present keys: its top-level keys in order, then its wire name as the
// last entry. Rows of the entry named after the packet, then "ALL", then "PACKET"; the first
// failing lock of the first matching row wins.
std::optional<FeatureGateFailure> check_keys(std::span<const std::string_view> present_keys, std::uint8_t major_version,
                                             std::span<const std::uint16_t> options);
// Whether any lock row may apply to a request that can carry these keys (its wire name last): a
// request whose keys no row names passes every gate.
bool any_row_for(std::span<const std::string_view> keys);
// The same for a request's JSON object: its top-level keys followed by the wire name. The request
// path checks the record's members (check_feature_gates, packet.hpp); tests check the two agree.
std::optional<FeatureGateFailure> check_request(const json::Value& request, std::string_view wire_name,
                                                std::uint8_t major_version, std::span<const std::uint16_t> options);

}  // namespace feature_gates
}  // namespace velmora::rmi
