// One table per enumeration: every member's value, its name as Python shows it, and its text on
// the wire (nullptr where the wire carries the number). The codec and the Python enumeration class
// (py/enum_class.hpp, def_enum_table) both read it.
//
//   template <> struct enums::Table<SpeedType> {
//       static constexpr std::array rows = {enums::Row<SpeedType>{SpeedType::MMSec, "MMSec", "mmSec"}, ...};
//   };
#pragma once

namespace velmora::enums {

template <class E>
struct Row {
    E value;
    const char* name;
    const char* wire = nullptr;
};

// Specialize with `static constexpr std::array<Row<E>, N> rows`, in the order Python lists them.
template <class E>
struct Table;

template <class E>
constexpr const Row<E>* find(E value) {
    for (const auto& row : Table<E>::rows)
        if (row.value == value) return &row;
    return nullptr;
}

// The member's name, or nullptr for a value that is not a member.
template <class E>
constexpr const char* name_of(E value) {
    const Row<E>* row = find(value);
    return row ? row->name : nullptr;
}

// The member's wire text, or nullptr (not a member, or written as its number).
template <class E>
constexpr const char* wire_text_of(E value) {
    const Row<E>* row = find(value);
    return row ? row->wire : nullptr;
}

}  // namespace velmora::enums
