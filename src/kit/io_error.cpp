/*
 * Checks received bytes against the UTF-8 rules and repairs them, and turns OS error numbers and
 * custom texts into IoError values and display texts. check_utf8 walks the bytes once and reports
 * only the first bad sequence. to_valid_utf8 calls it repeatedly, each time copying the valid
 * prefix and a replacement. io_error_kind_from_errno feeds IoError::from_errno, and display falls
 * back on describe when neither an OS code nor a message is set.
 */
#include "kit/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora {


std::string Utf8Error::display() const {
    if (error_len)
        return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
               std::to_string(valid_up_to);
    return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        auto fail = [&](std::optional<std::uint8_t> len) { return Utf8Error{start, len}; };
        int width = 0;
        // The lead byte fixes the width. Bytes 0x80..0xC1 (continuation bytes and the overlong
        // two-byte leads) and 0xF5..0xFF (beyond U+10FFFF) fail at once with length 1.
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        else return fail(1);
        // A lead byte that is the last byte is incomplete rather than invalid, so text cut
        // mid-sequence reports no length.
        if (i + 1 >= n) return fail(std::nullopt);
        const unsigned char b1 = s[i + 1];
        bool ok1;
        // The second byte carries the range rules. After 0xE0 it must be 0xA0..0xBF (no overlong
        // three-byte forms), after 0xED 0x80..0x9F (no surrogates), after 0xF0 0x90..0xBF (no
        // overlong four-byte forms), and after 0xF4 0x80..0x8F (nothing past U+10FFFF).
        if (width == 2) ok1 = cont(b1);
        else if (width == 3)
            ok1 = (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && cont(b1)) ||
                  (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && cont(b1));
        else
            ok1 = (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && cont(b1)) ||
                  (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
        if (!ok1) return fail(1);
        // Later bytes need only be continuation bytes; a bad one at offset k reports length k, the
        // bytes before it. For example, E2 82 41 fails with length 2, and the 0x41 starts the next
        // scan in to_valid_utf8.
        for (int k = 2; k < width; ++k) {
            if (i + k >= n) return fail(std::nullopt);
            if (!cont(s[i + k])) return fail(static_cast<std::uint8_t>(k));
        }
        i += static_cast<std::size_t>(width);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// I/O errors
// ---------------------------------------------------------------------------------------------

const char* describe(IoErrorKind k) {
    switch (k) {
        case IoErrorKind::NotFound: return "entity not found";
        case IoErrorKind::PermissionDenied: return "permission denied";
        case IoErrorKind::ConnectionRefused: return "connection refused";
        case IoErrorKind::ConnectionReset: return "connection reset";
        case IoErrorKind::HostUnreachable: return "host unreachable";
        case IoErrorKind::NetworkUnreachable: return "network unreachable";
        case IoErrorKind::ConnectionAborted: return "connection aborted";
        case IoErrorKind::NotConnected: return "not connected";
        case IoErrorKind::AddrInUse: return "address in use";
        case IoErrorKind::AddrNotAvailable: return "address not available";
        case IoErrorKind::NetworkDown: return "network down";
        case IoErrorKind::BrokenPipe: return "broken pipe";
        case IoErrorKind::AlreadyExists: return "entity already exists";
        case IoErrorKind::WouldBlock: return "operation would block";
        case IoErrorKind::InvalidInput: return "invalid input parameter";
        case IoErrorKind::InvalidData: return "invalid data";
        case IoErrorKind::TimedOut: return "timed out";
        case IoErrorKind::WriteZero: return "write zero";
        case IoErrorKind::Interrupted: return "operation interrupted";
        case IoErrorKind::Unsupported: return "unsupported";
        case IoErrorKind::UnexpectedEof: return "unexpected end of file";
        case IoErrorKind::OutOfMemory: return "out of memory";
        case IoErrorKind::Other: return "other error";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "other error";
}

// InvalidData, WriteZero and UnexpectedEof never come from an errno here; only custom or bare make
// them.
IoErrorKind io_error_kind_from_errno(int err) {
    switch (err) {
        case ENOENT: return IoErrorKind::NotFound;
        case EACCES:
        case EPERM: return IoErrorKind::PermissionDenied;
        case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
        case ECONNRESET: return IoErrorKind::ConnectionReset;
        case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
        case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
        case ECONNABORTED: return IoErrorKind::ConnectionAborted;
        case ENOTCONN: return IoErrorKind::NotConnected;
        case EADDRINUSE: return IoErrorKind::AddrInUse;
        case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
        case ENETDOWN: return IoErrorKind::NetworkDown;
        case EPIPE: return IoErrorKind::BrokenPipe;
        case EEXIST: return IoErrorKind::AlreadyExists;
        case EAGAIN: return IoErrorKind::WouldBlock;
        case EINVAL: return IoErrorKind::InvalidInput;
        case ETIMEDOUT: return IoErrorKind::TimedOut;
        case EINTR: return IoErrorKind::Interrupted;
        case ENOSYS:
        case EOPNOTSUPP: return IoErrorKind::Unsupported;
        case ENOMEM: return IoErrorKind::OutOfMemory;
        default: return IoErrorKind::Other;
    }
}

IoError IoError::from_errno(int err) { return IoError{io_error_kind_from_errno(err), err, {}}; }
IoError IoError::custom(IoErrorKind kind, std::string message) { return IoError{kind, std::nullopt, std::move(message)}; }
IoError IoError::bare(IoErrorKind kind) { return IoError{kind, std::nullopt, {}}; }

// An OS code wins over a message; its text comes from std::generic_category, followed by the raw
// number.
std::string IoError::display() const {
    if (os_code) return std::error_code(*os_code, std::generic_category()).message() + " (os error " +
                        std::to_string(*os_code) + ")";
    if (!message.empty()) return message;
    return describe(kind);
}

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Each pass copies the valid prefix and writes one U+FFFD for the bad sequence. For example,
    // "a", 0xFF, "b" gives valid_up_to 1 and length 1, so the result is "a", U+FFFD, "b".
    while (auto bad = check_utf8(bytes)) {
        out.append(bytes.substr(0, bad->valid_up_to));
        out += "\xEF\xBF\xBD";
        // A sequence cut by the end of the text is one bad sequence to its end.
        const std::size_t skip = bad->error_len ? *bad->error_len : bytes.size() - bad->valid_up_to;
        // After a cut sequence `bytes` is empty, so the next check finds nothing and the loop
        // ends.
        bytes.remove_prefix(bad->valid_up_to + skip);
    }
    out.append(bytes);
    return out;
}

// ---------------------------------------------------------------------------------------------
// RmiError
// ---------------------------------------------------------------------------------------------

}  // namespace velmora
