// I/O failures as values (a category plus an OS code or a custom text) and the UTF-8 check of
// received bytes; shared by every driver. Pure C++, no Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// Invalid UTF-8 in received bytes: the count of valid bytes before the bad sequence and, when the
// sequence is complete but invalid, its length (absent when the input ends inside a sequence).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::uint8_t> error_len;

    // "invalid utf-8 sequence of 1 bytes from index 3" / "incomplete utf-8 byte sequence from index 3"
    std::string display() const;
};

// Checks `bytes` as UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
std::optional<Utf8Error> check_utf8(std::string_view bytes);

// `bytes` with every invalid or cut sequence replaced by U+FFFD; valid text comes back unchanged.
std::string to_valid_utf8(std::string_view bytes);

// Categories of I/O failure, each with a short standard description ("connection refused").
enum class IoErrorKind : std::uint8_t {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
};
const char* describe(IoErrorKind);
IoErrorKind io_error_kind_from_errno(int err);

// An I/O failure: its category, and either an operating-system error code or a custom message.
struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::optional<int> os_code;
    std::string message;  // custom text; empty for OS errors and bare categories

    static IoError from_errno(int err);  // "Connection refused (os error 111)"
    static IoError custom(IoErrorKind kind, std::string message);
    static IoError bare(IoErrorKind kind);  // text is the category's description

    std::string display() const;
};

}  // namespace velmora
