// How an RMI packet record is described: `Record<T>` names the class, its wire name, its
// counterpart (the reply of a request and back) and its fields, once. The JSON writer and reader
// below, and the Python classes (rmi/record_py.hpp), walk those fields, so commands and
// instructions are added the same way and key order cannot drift between writer, reader and
// properties.
//
// A field row is record::field(python name, JSON key, member): a null Python name leaves the
// field without property; a member record with a null key is flattened into its parent
// (LocalConditionBlock, OffsetRegisterNumbers). Member records (Position, ...) are described the
// same way with VELMORA_RMI_MEMBER_RECORD.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/enum_table.hpp"
#include "kit/json.hpp"
#include "kit/json_scan.hpp"
#include "kit/json_text.hpp"
#include "kit/narrow.hpp"
#include "kit/record.hpp"

namespace velmora::rmi::proto {

using record::field;
using record::is_optional_v;

// Record<T>: class_name, wire_name, counterpart, fields.
template <class T>
struct Record;

#define VELMORA_RMI_RECORD(T, WIRE, OTHER, ...)                 \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr const char* class_name = #T;           \
        static constexpr const char* wire_name = WIRE;          \
        using counterpart = OTHER;                              \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }
#define VELMORA_RMI_EMPTY_RECORD(T, WIRE, OTHER)                \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr const char* class_name = #T;           \
        static constexpr const char* wire_name = WIRE;          \
        using counterpart = OTHER;                              \
        static constexpr auto fields = std::tuple<>{};          \
    }

#define VELMORA_RMI_MEMBER_RECORD(T, ...)                       \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr const char* class_name = #T;           \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

// A type described by a Record<T> table.
template <class T>
concept Described = requires { Record<T>::fields; };

// Records whose floats Python sets only to values the controller can take: finite, and within the
// single-precision range (every float a request carries). Others store any value (beyond the
// range, an infinity).
template <class T>
inline constexpr bool finite_floats_v = false;

template <class R>
constexpr std::size_t field_count() {
    return record::field_count_v<decltype(Record<R>::fields)>;
}
// Calls f(field, index) for every field of R in order.
template <class R, class F>
constexpr void for_each_field(F&& f) {
    record::for_each_field(Record<R>::fields, f);
}

// Wire names of the alternatives of a sum type of records, by variant index.
template <class S>
constexpr auto wire_names() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, sizeof...(I)>{Record<std::variant_alternative_t<I, S>>::wire_name...};
    }(std::make_index_sequence<std::variant_size_v<S>>{});
}

// Whether no two alternatives share a wire name (a tag read back picks the first of equals).
template <std::size_t N>
constexpr bool names_unique(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = i + 1; j < N; ++j)
            if (names[i] == names[j]) return false;
    return true;
}

// The alternative named `name`, by a search of the wire names.
template <std::size_t N>
std::optional<std::size_t> name_index(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return i;
    return std::nullopt;
}

// The keys that tag the three reply families.
inline bool is_family_tag(std::string_view key) {
    return key == "Communication" || key == "Command" || key == "Instruction";
}

// ---------------------------------------------------------------------------------------------
// What a request carries on the wire: each member of a record that is written, with its key, in
// table order; unset optionals and clear flags are left out, a flattened member record's own
// members stand in its place. The value tree (put_fields), the line (write_members) and the
// feature gates' list of present keys (rmi/feature_gates.cpp) all walk it, so they cannot
// disagree on what is sent. f(key, value) sees no optional; a bool only when set.

template <class R, class F>
void for_each_written(const R& rec, F&& f);

template <class T, class F>
void written_member(const char* key, const T& v, F& f) {
    if constexpr (is_optional_v<T>) {
        if (v) written_member(key, *v, f);
    } else if constexpr (std::is_same_v<T, bool>) {
        if (v) f(key, v);
    } else if constexpr (Described<T>) {
        if (key == nullptr) for_each_written(v, f);
        else f(key, v);
    } else {
        f(key, v);
    }
}

template <class R, class F>
void for_each_written(const R& rec, F&& f) {
    for_each_field<R>([&](const auto& field, auto) { written_member(field.key, rec.*(field.member), f); });
}

// ---------------------------------------------------------------------------------------------
// JSON writers: flags are written "ON", enumerations as their wire text (or number,
// kit/enum_table.hpp), member records as nested objects.

// Into a value tree, for str() (json::write_pretty).
template <class R>
void put_fields(json::Object& o, const R& rec);

template <class T>
void put_value(json::Object& o, const char* key, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        json::put(o, key, "ON");
    } else if constexpr (std::is_enum_v<T>) {
        if (const char* text = enums::wire_text_of(v)) json::put(o, key, text);
        else json::put(o, key, json::uinteger(static_cast<std::uint64_t>(v)));
    } else if constexpr (Described<T>) {
        json::Object inner;
        put_fields(inner, v);
        json::put(o, key, json::Value(std::move(inner)));
    } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, std::string>) {
        json::put(o, key, json::Value(v));
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        json::put(o, key, json::integer(v));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        json::put(o, key, json::uinteger(v));
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this field type");
    }
}

// Appends every written member of `rec` in order.
template <class R>
void put_fields(json::Object& o, const R& rec) {
    for_each_written(rec, [&](const char* key, const auto& v) { put_value(o, key, v); });
}

// A described record as its own JSON object.
template <class R>
json::Value record_json(const R& rec) {
    json::Object o;
    put_fields(o, rec);
    return json::Value(std::move(o));
}

// Straight into the compact text of the request line, as json::write_compact writes the tree of
// put_fields: the same keys, order and number texts, with nothing built on the way. Keys and
// enumeration texts are plain identifiers, written as they stand. No allocation once `out` has
// room for the line: may run on the runner's path.
template <class R>
void write_members(std::string& out, const R& rec, bool first);

template <class T>
void write_value(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out.append("\"ON\"", 4);
    } else if constexpr (std::is_enum_v<T>) {
        if (const char* text = enums::wire_text_of(v)) {
            out.push_back('"');
            out.append(text);
            out.push_back('"');
        } else {
            json::text::append_int(out, static_cast<std::uint64_t>(v));
        }
    } else if constexpr (Described<T>) {
        out.push_back('{');
        write_members(out, v, true);
        out.push_back('}');
    } else if constexpr (std::is_same_v<T, float>) {
        json::format_wire_float(static_cast<double>(v), out);  // widened exactly, as json::Value(float)
    } else if constexpr (std::is_same_v<T, std::string>) {
        json::text::append_quoted(out, v);
    } else if constexpr (std::is_integral_v<T>) {
        json::text::append_int(out, v);
    } else {
        static_assert(sizeof(T) == 0, "no JSON writer for this field type");
    }
}

// Every written member of `rec` as `"Key":value`, each after a comma but for the first when
// `first`.
template <class R>
void write_members(std::string& out, const R& rec, bool first) {
    for_each_written(rec, [&](const char* key, const auto& v) {
        if (!first) out.push_back(',');
        first = false;
        out.push_back('"');
        out.append(key);
        out.append("\":", 2);
        write_value(out, v);
    });
}

// ---------------------------------------------------------------------------------------------
// JSON reader: the record's fields as the kit's json::Field table (json::read_body and friends).

template <class R>
constexpr auto json_fields() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<json::Field<R>, sizeof...(I)>{
            json::field<std::get<I>(Record<R>::fields).member>(std::get<I>(Record<R>::fields).key,
                                                               std::get<I>(Record<R>::fields).alias)...};
    }(std::make_index_sequence<field_count<R>()>{});
}

// ---------------------------------------------------------------------------------------------
// Direct reader: a reply line in plain form (kit/json_scan.hpp) read straight into its record,
// each value parsed into its field's type where it stands, nothing built on the way. It reads
// exactly what the general reader (json::read_fields over the value tree, read_record for member
// records) gives for such a line, and gives up (nullopt / false) on everything else: a value its
// field refuses, a key met twice, a member record in array form or missing a member. The caller
// then reads the line the general way, which reads it or reports the error. No allocation but a
// string field's own: may run on the runner's path.

template <class T>
bool scan_value(json::PlainScanner& s, T& out, std::size_t depth);

template <class R, std::size_t I>
bool scan_field(json::PlainScanner& s, R& rec, std::size_t depth) {
    return scan_value(s, rec.*(std::get<I>(Record<R>::fields).member), depth);
}

constexpr std::string_view text_or_empty(const char* text) {
    return text == nullptr ? std::string_view() : std::string_view(text);
}

// A member's start as controllers write it: the key in quotes and a colon.
struct MemberStart {
    char text[48] = {};
    std::uint8_t size = 0;

    constexpr explicit MemberStart(std::string_view key) {
        if (key.size() + 3 > sizeof text) return;  // too long to keep: the plain way only
        text[size++] = '"';
        for (char c : key) text[size++] = c;
        text[size++] = '"';
        text[size++] = ':';
    }
    constexpr std::string_view view() const { return {text, size}; }
};

// Key, second key (empty: none), the key's usual member start and typed reader of each field of
// R, in table order.
template <class R>
struct ScanRows {
    struct Row {
        std::string_view key;
        std::string_view alias;
        MemberStart start;
        bool (*scan)(json::PlainScanner&, R&, std::size_t);
    };
    static constexpr auto rows = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Row, sizeof...(I)>{
            Row{std::get<I>(Record<R>::fields).key, text_or_empty(std::get<I>(Record<R>::fields).alias),
                MemberStart(std::get<I>(Record<R>::fields).key), &scan_field<R, I>}...};
    }(std::make_index_sequence<field_count<R>()>{});

    // No key read into two fields: the general reader takes the first field of a key, this one
    // starts its search where the last member was found. Keys that a plain string holds as they
    // stand, so that the member's key is matched without reading it first.
    static constexpr bool keys_fit() {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (!json::PlainScanner::is_plain(rows[i].key) || !json::PlainScanner::is_plain(rows[i].alias))
                return false;
            for (std::size_t j = 0; j < rows.size(); ++j) {
                if (i != j && (rows[i].key == rows[j].key || rows[i].key == rows[j].alias)) return false;
                if (!rows[i].alias.empty() && i != j && rows[i].alias == rows[j].alias) return false;
            }
        }
        return true;
    }
    static_assert(rows.size() <= 64 && keys_fit());
};

// The bit of the row read from "ErrorID", or 0 when R has none.
template <class R>
constexpr std::uint64_t error_id_field() {
    std::uint64_t bit = 0;
    for_each_field<R>([&](const auto& f, auto index) {
        if (std::string_view(f.key) == "ErrorID") bit = std::uint64_t{1} << decltype(index)::value;
    });
    return bit;
}

template <class R>
constexpr std::uint64_t required_fields() {
    std::uint64_t bits = 0;
    for_each_field<R>([&](const auto& f, auto index) {
        if (!is_optional_v<typename std::decay_t<decltype(f)>::type>)
            bits |= std::uint64_t{1} << decltype(index)::value;
    });
    return bits;
}

// The members of the object at the cursor, which sits inside `depth` containers: a member whose
// key names a field of R is read into it and marked in `seen` (bit i for row i); `other(key)`
// takes every other member's value. A field met twice gives up. Replies list their members in
// table order, so each key is first tried as the one after the last found; `tag` (when given)
// is a key that no field has but the object usually carries (a reply's family tag), tried first
// where the object starts.
template <class R, class Other>
bool scan_members(json::PlainScanner& s, R& rec, std::uint64_t& seen, std::size_t depth, const MemberStart* tag,
                  Other&& other) {
    constexpr auto& rows = ScanRows<R>::rows;
    constexpr std::size_t n = rows.size();
    if (depth >= json::PlainScanner::kDepth || !s.eat('{')) return false;
    s.skip_ws();
    if (s.eat('}')) return true;
    std::size_t hint = 0;
    bool first = true;
    while (true) {
        std::size_t row = n;
        std::string_view key;
        // The usual case: the next field's key (or first, the tag), then the colon at once.
        if (hint < n && rows[hint].start.size != 0 && s.starts_with(rows[hint].start.view())) {
            row = hint;
            s.skip_ws();
        } else if (first && tag != nullptr && s.starts_with(tag->view())) {
            key = tag->view().substr(1, tag->size - 3);
            s.skip_ws();
        } else {
            if (hint < n && s.quoted(rows[hint].key)) {
                row = hint;
            } else {
                if (!s.string(key)) return false;
                for (std::size_t k = 0; k < n && row == n; ++k) {
                    const std::size_t i = hint + k < n ? hint + k : hint + k - n;
                    if (key == rows[i].key || (!rows[i].alias.empty() && key == rows[i].alias)) row = i;
                }
            }
            s.skip_ws();
            if (!s.eat(':')) return false;
            s.skip_ws();
        }
        first = false;
        if (row < n) {
            const std::uint64_t bit = std::uint64_t{1} << row;
            if (seen & bit) return false;
            seen |= bit;
            hint = row + 1;
            if (!rows[row].scan(s, rec, depth + 1)) return false;
        } else if (!other(key)) {
            return false;
        }
        s.skip_ws();
        if (s.eat('}')) return true;
        if (!s.eat(',')) return false;
        s.skip_ws();
    }
}

// A member record in object form at the cursor, inside `depth` containers; every field that is
// not optional present.
template <class R>
bool scan_record(json::PlainScanner& s, R& rec, std::size_t depth) {
    std::uint64_t seen = 0;
    if (!scan_members(s, rec, seen, depth, nullptr, [&](std::string_view) { return s.skip_value(depth + 1); }))
        return false;
    constexpr std::uint64_t required = required_fields<R>();
    return (seen & required) == required;
}

template <class T>
bool scan_value(json::PlainScanner& s, T& out, std::size_t depth) {
    using Number = json::PlainScanner::Number;
    if constexpr (is_optional_v<T>) {
        if (s.peek() == 'n') {
            if (!s.literal("null")) return false;
            out.reset();
            return true;
        }
        return scan_value(s, out.emplace(), depth);
    } else if constexpr (std::is_same_v<T, float>) {
        Number n;
        if (!s.number(n)) return false;
        switch (n.kind) {  // as json::read_f32
            case Number::Kind::UInt: out = static_cast<float>(n.u); break;
            case Number::Kind::Int: out = static_cast<float>(n.i); break;
            case Number::Kind::Float: out = narrow_f32(n.d); break;
        }
        return true;
    } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        // An integer field takes a JSON integer in its range only (json::read_u8 and friends);
        // "-0" is 0.
        bool negative = false;
        std::uint64_t u = 0;
        if (!s.integer(negative, u)) return false;
        if (!negative || u == 0) {
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
            out = static_cast<T>(u);
            return true;
        }
        if constexpr (std::is_signed_v<T>) {
            const auto i = -static_cast<std::int64_t>(u);
            if (i < std::numeric_limits<T>::min()) return false;
            out = static_cast<T>(i);
            return true;
        }
        return false;
    } else if constexpr (std::is_same_v<T, std::string>) {
        std::string_view text;
        if (s.peek() != '"' || !s.string(text)) return false;
        out.assign(text);
        return true;
    } else if constexpr (Described<T>) {
        return scan_record(s, out, depth);
    } else {
        return false;  // no reply carries other kinds: the general reader decides
    }
}

// A reply line in plain form read straight into `rec`: the member `tag_key` names `name`, once,
// and no other family's tag appears. Returns the fields met (bit i for row i), or nullopt to
// leave the line to the general reader.
template <class R>
std::optional<std::uint64_t> read_tagged_line(std::string_view line, std::string_view tag_key, std::string_view name,
                                              R& rec) {
    static constexpr MemberStart kTags[] = {MemberStart("Communication"), MemberStart("Command"),
                                            MemberStart("Instruction")};
    const MemberStart* tag = nullptr;
    for (const MemberStart& t : kTags)
        if (t.view().substr(1, t.size - 3) == tag_key) tag = &t;
    json::PlainScanner s(line);
    s.skip_ws();
    std::uint64_t seen = 0;
    bool tagged = false;
    const bool read = scan_members(s, rec, seen, 0, tag, [&](std::string_view key) {
        if (key == tag_key) {
            if (tagged || !s.quoted(name)) return false;
            tagged = true;
            return true;
        }
        return !is_family_tag(key) && s.skip_value(1);
    });
    if (!read || !tagged) return std::nullopt;
    s.skip_ws();
    if (!s.at_end()) return std::nullopt;
    return seen;
}

// A whole value as a described record (object or array form, json::read_struct).
template <class R>
std::optional<R> read_record(const json::Value& v, std::string& error) {
    static constexpr auto kFields = json_fields<R>();
    R r{};
    if (!json::read_struct(v, Record<R>::class_name, std::span<const json::Field<R>>(kFields), r, error))
        return std::nullopt;
    return r;
}

}  // namespace velmora::rmi::proto

// Member records as fields of other records.
namespace velmora::json {
template <rmi::proto::Described T>
struct FieldTraits<T> {
    static std::optional<T> read(const Value& v, std::string& e) { return rmi::proto::read_record<T>(v, e); }
};
}  // namespace velmora::json
