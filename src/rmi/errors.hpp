// The one error type of the RMI driver, the controller's error-ID table and the small error
// records it carries. Pure C++; the conversion into Python exceptions lives in errors_py.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kit/io_error.hpp"
#include "kit/response.hpp"
#include "rmi/feature_gates.hpp"

namespace velmora::rmi {

using velmora::IoError;
using velmora::IoErrorKind;
using velmora::Utf8Error;
using velmora::check_utf8;

// A controller error ID ("ErrorID" of a reply). Any u32 can be carried: an ID outside the known
// table keeps its number and shows as "Unrecognized FANUC Error ID (n)".
struct RmiProtocolError {
    std::uint32_t id = 0;

    // The table's message for a known ID ("Invalid UTool Number."), nullptr otherwise (0 included).
    static const char* known_message(std::uint32_t id);

    // "Invalid UTool Number. (2556930)" / "Unrecognized FANUC Error ID (0)".
    std::string display() const;
};

struct PacketMismatchError {
    static constexpr const char* kText = "Packet type does not match expected type";
    std::string display() const { return kText; }
};

class RmiError {
public:
    enum class Kind : std::uint8_t {
        Json,
        PacketStructure,
        PacketMismatch,
        ResponseNotFulfilled,
        Timeout,
        FeatureGate,
        Utf8,
        Protocol,
        Io,
        Disconnected,
        Initialization,
        SystemFault,
        ForkedChild,
        Aborted,
        NotSent,
    };

    static RmiError json(std::string message) { return {Kind::Json, std::move(message)}; }
    static RmiError packet_structure(std::string message) { return {Kind::PacketStructure, std::move(message)}; }
    static RmiError packet_mismatch() { return {Kind::PacketMismatch, PacketMismatchError{}}; }
    // A request whose reply will never come: the controller answered a later one in its place,
    // or never answered at all (`text` says which). Raised as the reply of another request is.
    static RmiError reply_lost(std::string text) { return {Kind::PacketMismatch, std::move(text)}; }
    static RmiError response_not_fulfilled() { return {Kind::ResponseNotFulfilled, velmora::ResponseNotFulfilled{}}; }
    static RmiError timeout() { return {Kind::Timeout, std::monostate{}}; }
    static RmiError feature_gate(FeatureGateFailure f) { return {Kind::FeatureGate, std::move(f)}; }
    static RmiError utf8(Utf8Error e) { return {Kind::Utf8, e}; }
    static RmiError protocol(RmiProtocolError e) { return {Kind::Protocol, e}; }
    static RmiError protocol(std::uint32_t id) { return {Kind::Protocol, RmiProtocolError{id}}; }
    static RmiError io(IoError e) { return {Kind::Io, std::move(e)}; }
    static RmiError disconnected() { return {Kind::Disconnected, std::monostate{}}; }
    static RmiError initialization(std::string message) { return {Kind::Initialization, std::move(message)}; }
    static RmiError system_fault() { return {Kind::SystemFault, std::monostate{}}; }
    // A connection or handle of the parent process used in a forked child; `text` says so
    // (fork::inherited_text).
    static RmiError forked_child(std::string text) { return {Kind::ForkedChild, std::move(text)}; }
    // An instruction that FRC_Abort (or an accepted FRC_Initialize) ended; `text` says how.
    static RmiError aborted(std::string text) { return {Kind::Aborted, std::move(text)}; }
    // A request the driver would not send in its state (`text` says why, and what to do).
    static RmiError not_sent(std::string text) { return {Kind::NotSent, std::move(text)}; }

    // Copies are deep, except that a copied Io error keeps only its category: its text becomes
    // the category's short description (the OS code and custom message are not carried over).
    // Moves keep everything.
    RmiError(const RmiError& other);
    RmiError& operator=(const RmiError& other);
    RmiError(RmiError&&) noexcept = default;
    RmiError& operator=(RmiError&&) noexcept = default;

    Kind kind() const { return kind_; }

    // Full Display text ("Fanuc returned error#: Invalid UTool Number. (2556930)").
    std::string display() const;
    // The message of the Python exception: the Display text, except the I/O error's own text
    // for Io.
    std::string message() const;

    // Payload accessors; nullptr when the variant carries another payload.
    const std::string* text() const { return std::get_if<std::string>(&payload_); }
    const FeatureGateFailure* feature_gate_failure() const { return std::get_if<FeatureGateFailure>(&payload_); }
    const Utf8Error* utf8_error() const { return std::get_if<Utf8Error>(&payload_); }
    const RmiProtocolError* protocol_error() const { return std::get_if<RmiProtocolError>(&payload_); }
    const IoError* io_error() const { return std::get_if<IoError>(&payload_); }

private:
    using Payload = std::variant<std::monostate, std::string, PacketMismatchError, velmora::ResponseNotFulfilled,
                                 FeatureGateFailure, Utf8Error, RmiProtocolError, IoError>;
    RmiError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
    static Payload copy_payload(const Payload& p);

    Kind kind_;
    Payload payload_;
};

// An Io error from an errno value, or of a kind with a message.
inline RmiError io_errno(int err) { return RmiError::io(IoError::from_errno(err)); }
inline RmiError io_custom(IoErrorKind kind, std::string text) { return RmiError::io(IoError::custom(kind, std::move(text))); }

// Prefix of the Json variant's Display text.
inline constexpr const char* kJsonErrorPrefix = "JSON encoding/decoding error";

}  // namespace velmora::rmi
