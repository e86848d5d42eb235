/*
 * Builds the HmiError values that need more than a constructor and turns each kind into its text.
 * `io` and `os_errno` both turn a timed-out I/O error into the plain Timeout kind. Every other I/O
 * error keeps its IoError, with a flag saying whether it came from starting a connection.
 * `display` gives the text that raise_py_exception shows after "HMI: ", and
 * `invalid_int_size_text` gives the text of a ValueError.
 */
#include "hmi/errors.hpp"

#include <cerrno>
#include <cstring>

#include "kit/response.hpp"

namespace velmora::hmi {

HmiError HmiError::io(IoError e) {
    // Unlike connection_io, a timed-out error loses its IoError here, so the caller sees the same
    // Timeout as a wait that ran out.
    if (e.kind == IoErrorKind::TimedOut) return timeout();
    return {Kind::Io, IoPayload{std::move(e), false}};
}

HmiError HmiError::os_errno(int err) {
    IoError e = IoError::from_errno(err);
    if (e.kind == IoErrorKind::TimedOut) return timeout();
    // The true flag makes raise_py_exception raise the OSError subclass of the errno when the
    // IoError has an OS code.
    return {Kind::Io, IoPayload{std::move(e), true}};
}

std::string HmiError::display() const {
    switch (kind_) {
        case Kind::Timeout: return "Timeout";
        case Kind::NotConnected: return "Not connected";
        case Kind::NotStarted: return "Not started";
        case Kind::Io: return "I/O Error: " + io_error()->display();
        case Kind::InvalidIntSize: return "Invalid Int Size: " + invalid_int_size_text();
        case Kind::ZeroIndex: return "Zero Index";
        case Kind::Decode: return kDecodePrefix + std::get<std::string>(payload_);
        case Kind::UnexpectedSequenceNumber:
            return "Unexpected Sequence Number: " + std::to_string(std::get<std::uint8_t>(payload_));
        case Kind::MalformedResponse: return "Malformed Response";
        case Kind::ResponseNotFulfilled: return ResponseNotFulfilled::message;
        case Kind::Other:
        // GivenUp shares Other's text; its own kind only selects NetworkError over the base class.
        case Kind::GivenUp: return "Other Error: " + std::get<std::string>(payload_);
        case Kind::Refused: return "Controller refused the request: status " + std::get<std::string>(payload_);
        case Kind::ForkedChild: return std::get<std::string>(payload_);
    }
    // Reached only for a value outside the enumerators, which yields empty text.
    return {};
}

std::string HmiError::invalid_int_size_text() const {
    // past_last_address stores its text; invalid_int_size stores no payload and gets the fixed
    // conversion message.
    if (auto* text = std::get_if<std::string>(&payload_)) return *text;
    return "out of range integral type conversion attempted";
}

}  // namespace velmora::hmi
