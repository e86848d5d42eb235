// Texts and conversions of the Stream Motion error type (errors.hpp).
#include "stmo/errors.hpp"

#include <cstring>

namespace velmora::stmo {

// A time-out I/O error becomes Timeout and its IoError is dropped; every other kind keeps its
// IoError under Io.
StreamMotionError StreamMotionError::from_io(IoError e) {
    if (e.kind == IoErrorKind::TimedOut) return timeout();
    return io(std::move(e));
}

// Each case reads the payload alternative that the matching factory stored, so std::get only
// throws if a kind and payload were paired differently.
std::string StreamMotionError::message() const {
    switch (kind_) {
        case Kind::Timeout: return "Timeout";
        case Kind::NotConnected: return "Not connected";
        case Kind::NotStarted: return "Not started";
        case Kind::Io: return "I/O Error: " + std::get<IoError>(payload_).display();
        case Kind::JointDataSizeError: return std::get<joints::JointDataSizeError>(payload_).message();
        case Kind::InvalidJointCount:
            // The count is printed as a number, so a count of 7 gives "Invalid Joint Count: 7".
            return "Invalid Joint Count: " + std::to_string(static_cast<unsigned>(std::get<std::uint8_t>(payload_)));
        case Kind::Encoding: return "Encoding Error: " + std::get<std::string>(payload_);
        case Kind::Decoding: return "Decoding Error: " + std::get<std::string>(payload_);
        case Kind::ResponseNotFulfilled: return ResponseNotFulfilled::message;
        case Kind::Other: return "Other Error: " + std::get<std::string>(payload_);
        case Kind::ForkedChild: return std::get<std::string>(payload_);
    }
    // Reached only for a kind_ outside the enumerators.
    return "Other Error: unknown";
}

const char* stream_end_reason(StreamEndSign sign) {
    switch (sign) {
        case StreamEndSign::ReadyDropped: return "the ready bit dropped";
        case StreamEndSign::SystemReadyDropped: return "the ready and system-ready bits dropped";
        case StreamEndSign::StatusesStopped: return "statuses stopped for 0.5 s";
    }
    // Fallback for a sign outside the three enumerators, such as a zero value, since ReadyDropped
    // starts at 1.
    return "the controller ended the stream";
}

std::string TxError::text() const {
    char buf[256];
    // GNU strerror_r returns the text, which may or may not live in `buf`.
    const char* s = strerror_r(errno_value, buf, sizeof buf);
    // The result is read through s and not buf, because GNU strerror_r may return a static string.
    return std::string(s) + " (" + origin_name() + ")";
}

}  // namespace velmora::stmo
