// Text made safe for one line of output (escape.cpp): log lines and the debug forms of texts that
// came from the network write it this way, and the UTF-8 decoding it rests on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::escape {

// Decodes one UTF-8 sequence at `s[i]`; returns its length (0 when invalid) and the code point.
std::size_t utf8_at(std::string_view s, std::size_t i, char32_t& cp);

// Appends `text` so that it can neither end the line nor drive the terminal: line breaks and
// other control characters become escapes (tab stays as it is outside quotes), and bytes that are
// not UTF-8 become "\xNN". With `quoted`, double quotes and backslashes are escaped too (the debug
// form of a text). One event therefore always stays one line, whatever text a peer sends.
void append(std::string& out, std::string_view text, bool quoted);

// The debug form of a text: "..." with escapes.
std::string quote(std::string_view text);

}  // namespace velmora::escape
