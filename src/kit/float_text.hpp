// Texts of floating-point values for str() forms and log lines: the shortest decimal digits that
// read back as the same value of the value's own precision, in two layouts.
//   short: never an exponent, no fraction on integral values ("1", "-0", "0.1",
//          "100000000000000000000" for 1e20)
//   debug: integral values keep ".0" ("1.0", "-0.0"); a non-zero magnitude below 1e-4 or of at
//          least 1e16 takes an exponent without "+" or leading zeros ("1e-5", "1.5e16")
// Both write "NaN", "inf" and "-inf".
//   repr:  as Python's repr() of a float: "0.5", "2.0", "-0.0", and an exponent with its sign
//          and at least two digits below 1e-4 or from 1e16 on ("1e-07", "1e+16"); "nan", "inf",
//          "-inf". Log fields use it.
// Pure C++; appends to `out` (no other allocation).
#pragma once

#include <string>

namespace velmora::float_text {

void append_short(std::string& out, float v);
void append_short(std::string& out, double v);
void append_debug(std::string& out, float v);
void append_debug(std::string& out, double v);
void append_repr(std::string& out, float v);
void append_repr(std::string& out, double v);

}  // namespace velmora::float_text
