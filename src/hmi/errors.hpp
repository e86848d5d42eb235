// The one error type of the SNPX HMI driver (and of the ASG variables built on it), the I/O error
// it carries, and the value-or-error result every HMI routine returns. Pure C++; the conversion
// into Python exceptions is errors_py.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "kit/io_error.hpp"
#include "kit/result.hpp"

namespace velmora::hmi {

class HmiError {
public:
    enum class Kind : std::uint8_t {
        Timeout,
        NotConnected,
        NotStarted,
        Io,
        InvalidIntSize,
        ZeroIndex,
        Decode,
        UnexpectedSequenceNumber,
        MalformedResponse,
        ResponseNotFulfilled,
        Other,
        Refused,
        ForkedChild,
        GivenUp,
    };

    static HmiError timeout() { return {Kind::Timeout, {}}; }
    static HmiError not_connected() { return {Kind::NotConnected, {}}; }
    static HmiError not_started() { return {Kind::NotStarted, {}}; }
    // A timed-out I/O error becomes Timeout, every other one Io.
    static HmiError io(IoError e);
    // An I/O error of the connection's socket that ends it: Io whatever its kind, so a connection
    // the kernel timed out (keepalive, an unacknowledged send) fails its requests as a lost
    // connection, not as a wait that ran out.
    static HmiError connection_io(IoError e) { return {Kind::Io, IoPayload{std::move(e), false}}; }
    static HmiError io_errno(int err) { return io(IoError::from_errno(err)); }
    // A socket error of starting a connection: raised as the OS error itself (the OSError
    // subclass its errno selects), not as "I/O Error: ...".
    static HmiError os_errno(int err);
    static HmiError invalid_int_size() { return {Kind::InvalidIntSize, {}}; }
    // A request whose points would run past the last wire address: raised as ValueError with
    // `text`, which names the request and the limit.
    static HmiError past_last_address(std::string text) { return {Kind::InvalidIntSize, std::move(text)}; }
    static HmiError zero_index() { return {Kind::ZeroIndex, {}}; }
    static HmiError decode(std::string description) { return {Kind::Decode, std::move(description)}; }
    static HmiError unexpected_sequence_number(std::uint8_t seq) { return {Kind::UnexpectedSequenceNumber, seq}; }
    static HmiError malformed_response() { return {Kind::MalformedResponse, {}}; }
    static HmiError response_not_fulfilled() { return {Kind::ResponseNotFulfilled, {}}; }
    static HmiError other(std::string text) { return {Kind::Other, std::move(text)}; }
    // The runner gave the connection up (a silent or stalled controller); shown as Other, with
    // `text` saying why.
    static HmiError given_up(std::string text) { return {Kind::GivenUp, std::move(text)}; }
    // The controller answered the request with a refusal; `status` is the refusal's status bytes
    // in hex.
    static HmiError refused(std::string status) { return {Kind::Refused, std::move(status)}; }
    // A connection or handle of the parent process used in a forked child; `text` says so
    // (fork::inherited_text). Raised as RuntimeError with the text alone.
    static HmiError forked_child(std::string text) { return {Kind::ForkedChild, std::move(text)}; }

    Kind kind() const { return kind_; }
    const IoError* io_error() const {
        auto* p = std::get_if<IoPayload>(&payload_);
        return p ? &p->error : nullptr;
    }
    // True for os_errno errors.
    bool is_os_error() const {
        auto* p = std::get_if<IoPayload>(&payload_);
        return p && p->os;
    }
    // "Not connected", "I/O Error: ...", "Other Error: ...",
    // "Controller refused the request: status 00 00 ... 7c 21"
    std::string display() const;
    // What an InvalidIntSize error says: the refused address range, or the failed conversion.
    std::string invalid_int_size_text() const;

private:
    struct IoPayload {
        IoError error;
        bool os = false;
    };
    using Payload = std::variant<std::monostate, std::string, std::uint8_t, IoPayload>;
    HmiError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
    Kind kind_;
    Payload payload_;
};

// Prefix of the Decode variant's display text; the decoder's description follows it.
inline constexpr const char* kDecodePrefix = "Frame decode error: ";

// A value or the error that replaced it.
template <typename T>
using Result = velmora::Result<T, HmiError>;

// Success without a value.
struct Unit {};

}  // namespace velmora::hmi
