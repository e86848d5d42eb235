#include "rmi/proto/commands.hpp"

#include <cstring>
#include <string_view>

namespace velmora::rmi::proto {
namespace {

template <class R, class F, std::size_t... I>
void for_each_field_impl(F&& f, std::index_sequence<I...>) {
    (f(std::get<I>(Record<R>::fields), std::integral_constant<std::size_t, I>{}), ...);
}
// Calls f(field, index) for every field of R in declaration order.
template <class R, class F>
void for_each_field(F&& f) {
    constexpr std::size_t n = std::tuple_size_v<std::remove_cv_t<decltype(Record<R>::fields)>>;
    for_each_field_impl<R>(f, std::make_index_sequence<n>{});
}
template <class R>
constexpr std::size_t field_count() {
    return std::tuple_size_v<std::remove_cv_t<decltype(Record<R>::fields)>>;
}

// ---- writers ----

template <class T>
void put_value(json::Object& o, const char* key, const T& v) {
    if constexpr (is_optional_v<T>) {
        if (v) put_value(o, key, *v);
    } else if constexpr (std::is_same_v<T, bool>) {
        serialize_on_flag(o, key, v);
    } else if constexpr (std::is_same_v<T, OnOff> || std::is_same_v<T, ApplicationType> ||
                         std::is_same_v<T, PalletizingMode>) {
        serialize_enum(o, key, v);
    } else if constexpr (std::is_same_v<T, Position> || std::is_same_v<T, Configuration> ||
                         std::is_same_v<T, FrameData> || std::is_same_v<T, JointAngles>) {
        serialize(o, key, v);
    } else if constexpr (std::is_same_v<T, float>) {
        json::put(o, key, json::Value(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        json::put(o, key, json::Value(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        json::put(o, key, json::integer(v));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        json::put(o, key, json::uinteger(v));
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this field type");
    }
}

template <class R>
json::Value record_object(const R& record) {
    json::Object o;
    json::put(o, "Command", Record<R>::wire_name);
    for_each_field<R>([&](const auto& f, auto) { put_value(o, f.key, record.*(f.member)); });
    return json::Value(std::move(o));
}

// ---- reader ----

template <class T>
bool read_value(const json::Value& v, T& out, std::string& error) {
    if constexpr (is_optional_v<T>) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        typename T::value_type inner{};
        if (!read_value(v, inner, error)) return false;
        out = std::move(inner);
        return true;
    } else {
        std::optional<T> r;
        if constexpr (std::is_same_v<T, std::uint8_t>) r = json::read_u8(v, error);
        else if constexpr (std::is_same_v<T, std::int8_t>) r = json::read_i8(v, error);
        else if constexpr (std::is_same_v<T, std::uint16_t>) r = json::read_u16(v, error);
        else if constexpr (std::is_same_v<T, std::int16_t>) r = json::read_i16(v, error);
        else if constexpr (std::is_same_v<T, std::uint32_t>) r = json::read_u32(v, error);
        else if constexpr (std::is_same_v<T, float>) r = json::read_f32(v, error);
        else if constexpr (std::is_same_v<T, std::string>) r = json::read_string(v, error);
        else if constexpr (std::is_same_v<T, Position>) r = read_position(v, error);
        else if constexpr (std::is_same_v<T, Configuration>) r = read_configuration(v, error);
        else if constexpr (std::is_same_v<T, FrameData>) r = read_frame_data(v, error);
        else if constexpr (std::is_same_v<T, JointAngles>) r = read_joint_angles(v, error);
        else static_assert(sizeof(T) == 0, "no JSON reader for this field type");
        if (!r) return false;
        out = std::move(*r);
        return true;
    }
}

// Whether the record carries a nonzero "ErrorID": the controller refused the command.
template <class R>
bool carries_controller_error(const R& record, const std::array<bool, field_count<R>()>& seen) {
    bool result = false;
    for_each_field<R>([&](const auto& f, auto idx) {
        using T = typename std::decay_t<decltype(f)>::type;
        if constexpr (std::is_integral_v<T>) {
            if (std::strcmp(f.key, "ErrorID") == 0 && seen[idx] && record.*(f.member) != 0) result = true;
        }
    });
    return result;
}

template <class R>
std::optional<CommandResponse> read_body_object(const std::vector<const json::Member*>& body, std::string& error) {
    R record{};
    std::array<bool, field_count<R>()> seen{};
    for (const json::Member* m : body) {
        bool failed = false, matched = false;
        for_each_field<R>([&](const auto& f, auto idx) {
            if (matched || failed || m->first != f.key) return;
            matched = true;
            if (seen[idx]) {
                error = std::string("duplicate field `") + f.key + "`";
                failed = true;
                return;
            }
            seen[idx] = true;
            if (!read_value(m->second, record.*(f.member), error)) failed = true;
        });
        if (failed) return std::nullopt;
    }
    // A refused command is often answered with "Command" and "ErrorID" alone; keep it readable so
    // the caller sees the controller's error instead of a malformed reply.
    const bool lenient = carries_controller_error(record, seen);
    bool failed = false;
    for_each_field<R>([&](const auto& f, auto idx) {
        using T = typename std::decay_t<decltype(f)>::type;
        if (failed || seen[idx] || is_optional_v<T> || lenient) return;
        error = std::string("missing field `") + f.key + "`";
        failed = true;
    });
    if (failed) return std::nullopt;
    return CommandResponse(std::in_place_type<R>, std::move(record));
}

template <class R>
std::optional<CommandResponse> read_body_array(const json::Array& elements, std::string& error) {
    constexpr std::size_t n = field_count<R>();
    const std::size_t found = elements.size() - 1;  // element 0 is the tag
    R record{};
    bool failed = false;
    for_each_field<R>([&](const auto& f, auto idx) {
        if (failed) return;
        if (idx >= found) {
            error = "invalid length " + std::to_string(found) + ", expected struct " + Record<R>::class_name +
                    " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
            failed = true;
            return;
        }
        if (!read_value(elements[idx + 1], record.*(f.member), error)) failed = true;
    });
    if (failed) return std::nullopt;
    if (found > n) {
        error = "invalid length " + std::to_string(found) + ", expected " + std::to_string(n) +
                (n == 1 ? " element in sequence" : " elements in sequence");
        return std::nullopt;
    }
    return CommandResponse(std::in_place_type<R>, std::move(record));
}

using ObjectReader = std::optional<CommandResponse> (*)(const std::vector<const json::Member*>&, std::string&);
using ArrayReader = std::optional<CommandResponse> (*)(const json::Array&, std::string&);

template <std::size_t... I>
constexpr std::array<ObjectReader, kCommandCount> object_readers(std::index_sequence<I...>) {
    return {&read_body_object<std::variant_alternative_t<I, CommandResponse>>...};
}
template <std::size_t... I>
constexpr std::array<ArrayReader, kCommandCount> array_readers(std::index_sequence<I...>) {
    return {&read_body_array<std::variant_alternative_t<I, CommandResponse>>...};
}
constexpr auto kObjectReaders = object_readers(std::make_index_sequence<kCommandCount>{});
constexpr auto kArrayReaders = array_readers(std::make_index_sequence<kCommandCount>{});

// Resolves the "Command" tag to a variant index of CommandResponse.
std::optional<std::size_t> resolve_tag(const json::Value& tag, std::string& error) {
    if (tag.is_string()) {
        const std::string& s = tag.string();
        for (std::size_t i = 0; i < kCommandCount; ++i)
            if (s == kCommandResponseNames[i]) return i;
        error = "unknown variant `" + s + "`, expected one of ";
        for (std::size_t i = 0; i < kCommandCount; ++i) {
            if (i) error += ", ";
            error += "`";
            error += kCommandResponseNames[i];
            error += "`";
        }
        return std::nullopt;
    }
    if (const auto* u = std::get_if<std::uint64_t>(&tag.v)) {
        if (*u < kCommandCount) return static_cast<std::size_t>(*u);
        error = "invalid value: integer `" + std::to_string(*u) + "`, expected variant index 0 <= i < 21";
        return std::nullopt;
    }
    error = "invalid type: " + tag.describe() + ", expected variant identifier";
    return std::nullopt;
}

}  // namespace

const char* packet_name(const Command& c) { return kCommandNames[c.index()]; }
const char* packet_name(const CommandResponse& r) { return kCommandResponseNames[r.index()]; }

std::uint32_t error_id(const CommandResponse& r) {
    return std::visit(
        [](const auto& rec) -> std::uint32_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(rec)>, FrcReadErrorResponse>) return 0;
            else return rec.error_id;
        },
        r);
}

json::Value serialize(const Command& c) {
    return std::visit([](const auto& rec) { return record_object(rec); }, c);
}
std::string pretty(const Command& c) { return json::to_pretty(serialize(c)); }
void write_pretty(const Command& c, std::string& out) { json::write_pretty(serialize(c), out); }

json::Value serialize(const CommandResponse& r) {
    return std::visit([](const auto& rec) { return record_object(rec); }, r);
}
std::string pretty(const CommandResponse& r) { return json::to_pretty(serialize(r)); }
void write_pretty(const CommandResponse& r, std::string& out) { json::write_pretty(serialize(r), out); }

std::optional<CommandResponse> read_command_response(const json::Value& value, std::string& error) {
    if (value.is_object()) {
        std::optional<std::size_t> index;
        std::vector<const json::Member*> body;
        body.reserve(value.object().size());
        for (const json::Member& m : value.object()) {
            if (m.first == "Command") {
                if (index) {
                    error = "duplicate field `Command`";
                    return std::nullopt;
                }
                index = resolve_tag(m.second, error);
                if (!index) return std::nullopt;
            } else {
                body.push_back(&m);
            }
        }
        if (!index) {
            error = "missing field `Command`";
            return std::nullopt;
        }
        return kObjectReaders[*index](body, error);
    }
    if (value.is_array()) {
        const json::Array& a = value.array();
        if (a.empty()) {
            error = "missing field `Command`";
            return std::nullopt;
        }
        const auto index = resolve_tag(a.front(), error);
        if (!index) return std::nullopt;
        return kArrayReaders[*index](a, error);
    }
    error = "invalid type: " + value.describe() + ", expected internally tagged enum CommandResponse";
    return std::nullopt;
}

}  // namespace velmora::rmi::proto
