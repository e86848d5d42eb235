// The one error type of the Stream Motion driver, and the transmit-error record of the kernel's
// error queue. Pure C++; the conversion into Python exceptions lives in errors_py.cpp
// (raise_py_exception).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "joints.hpp"
#include "kit/io_error.hpp"
#include "kit/response.hpp"
#include "kit/result.hpp"

namespace velmora::stmo {

class StreamMotionError {
public:
    // Variant order is fixed; each has its own display text (message()).
    enum class Kind : std::uint8_t {
        Timeout,               // "Timeout"
        NotConnected,          // "Not connected"
        NotStarted,            // "Not started"
        Io,                    // "I/O Error: " + the I/O error's text
        JointDataSizeError,    // "Joint data len is too small: " + length
        InvalidJointCount,     // "Invalid Joint Count: " + count
        Encoding,              // "Encoding Error: " + text
        Decoding,              // "Decoding Error: " + text
        ResponseNotFulfilled,  // "Response has not been fulfilled yet"
        Other,                 // "Other Error: " + text
        ForkedChild,           // the text as given (fork::inherited_text)
    };

    static StreamMotionError timeout() { return {Kind::Timeout, std::monostate{}}; }
    static StreamMotionError not_connected() { return {Kind::NotConnected, std::monostate{}}; }
    static StreamMotionError not_started() { return {Kind::NotStarted, std::monostate{}}; }
    // Plain Io, whatever the kind (from_io() is the conversion that maps a time-out).
    static StreamMotionError io(IoError e) { return {Kind::Io, std::move(e)}; }
    static StreamMotionError joint_data_size(joints::JointDataSizeError e) { return {Kind::JointDataSizeError, e}; }
    static StreamMotionError invalid_joint_count(std::uint8_t count) { return {Kind::InvalidJointCount, count}; }
    static StreamMotionError encoding(std::string text) { return {Kind::Encoding, std::move(text)}; }
    static StreamMotionError decoding(std::string text) { return {Kind::Decoding, std::move(text)}; }
    static StreamMotionError response_not_fulfilled() { return {Kind::ResponseNotFulfilled, std::monostate{}}; }
    static StreamMotionError other(std::string text) { return {Kind::Other, std::move(text)}; }
    // A connection or handle of the parent process used in a forked child (raised as RuntimeError).
    static StreamMotionError forked_child(std::string text) { return {Kind::ForkedChild, std::move(text)}; }

    // The conversion from an I/O error: a time-out kind gives Timeout (the I/O error is
    // discarded), every other kind Io.
    static StreamMotionError from_io(IoError e);

    Kind kind() const { return kind_; }
    // The display text of the table above.
    std::string message() const;
    // The I/O error of an Io value, else nullptr.
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

private:
    using Payload = std::variant<std::monostate, IoError, joints::JointDataSizeError, std::uint8_t, std::string>;
    StreamMotionError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}

    Kind kind_;
    Payload payload_;
};

// A value or the error that replaced it.
template <typename T>
using Result = velmora::Result<T, StreamMotionError>;

// A stream whose statuses stop for this long has ended: the controller has stopped it (an alarm,
// an emergency stop) or the connection is gone.
inline constexpr std::chrono::milliseconds kStreamSilence{500};

// The sign by which the driver saw that the controller ended a stream it had started. Stream
// Motion statuses carry no alarm text: the sign is in the statuses' bits and timing.
enum class StreamEndSign : std::uint8_t {
    ReadyDropped = 1,    // a status without the ready bit, after one with it
    SystemReadyDropped,  // the same, with the system-ready bit (SYSRDY) cleared too
    StatusesStopped,     // no status for kStreamSilence after the last one
};
// What the sign says, as the exception's `reason`: "the ready bit dropped", "the ready and
// system-ready bits dropped", "statuses stopped for 0.5 s".
const char* stream_end_reason(StreamEndSign sign);

// One packet drop read off the kernel's transmit-error queue.
struct TxError {
    std::int32_t errno_value = 0;  // the operating-system error number
    std::uint8_t origin = 0;       // the error's origin code

    // "No buffer space available (unknown)": every origin code is named "unknown".
    std::string text() const;
    static constexpr const char* origin_name() { return "unknown"; }
};

}  // namespace velmora::stmo
