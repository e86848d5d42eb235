// What the JSON files (json.cpp, json_number.cpp, json_parse.cpp, json_write.cpp) share: integer
// text and the quoted form of a string.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

namespace velmora::json::text {

template <typename I>
void append_int(std::string& out, I i) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out.append(buf, r.ptr);
}

// `s` as a JSON string: in double quotes, with escapes (json_write.cpp).
void append_quoted(std::string& out, std::string_view s);

}  // namespace velmora::json::text
