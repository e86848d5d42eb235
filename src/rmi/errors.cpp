#include "rmi/errors.hpp"

#include <cerrno>
#include <system_error>

namespace velmora::rmi {

// ---------------------------------------------------------------------------------------------
// Controller error IDs
// ---------------------------------------------------------------------------------------------

namespace {

constexpr std::uint32_t kFirstKnownId = 2556929;  // 0x270401
constexpr const char* kKnownMessages[] = {
    "Internal System Error.",        // 2556929
    "Invalid UTool Number.",         // 2556930
    "Invalid UFrame Number.",        // 2556931
    "Invalid Position Register.",    // 2556932
    "Invalid Speed Override.",       // 2556933
    "Cannot Execute TP program.",    // 2556934
    "Controller Servo is Off.",      // 2556935
    "Cannot Execute TP program.",    // 2556936
    "RMI is Not Running.",           // 2556937
    "TP Program is Not Paused.",     // 2556938
    "Cannot Resume TP Program.",     // 2556939
    "Cannot Reset Controller.",      // 2556940
    "Invalid RMI Command.",          // 2556941
    "RMI Command Fail.",             // 2556942
    "Invalid Controller State.",     // 2556943
    "Please Cycle Power.",           // 2556944
    "Invalid Payload Schedule.",     // 2556945
    "Invalid Motion Option.",        // 2556946
    "Invalid Vision Register.",      // 2556947
    "Invalid RMI Instruction.",      // 2556948
    "Invalid Value.",                // 2556949
    "Invalid Text String.",          // 2556950
    "Invalid Position Data.",        // 2556951
    "RMI is In HOLD State.",         // 2556952
    "Remote Device Disconnected.",   // 2556953
    "Robot is Already Connected.",   // 2556954
    "Wait for Command Done.",        // 2556955
    "Wait for Instruction Done.",    // 2556956
    "Invalid sequence ID number.",   // 2556957
    "Invalid Speed Type.",           // 2556958
    "Invalid Speed Value.",          // 2556959
    "Invalid Term Type.",            // 2556960
    "Invalid Term Value.",           // 2556961
    "Invalid LCB Port Type.",        // 2556962
    "Invalid ACC Value.",            // 2556963
    "Invalid Destination Position.", // 2556964
    "Invalid VIA Position.",         // 2556965
    "Invalid Port Number.",          // 2556966
    "Invalid Group Number.",         // 2556967
    "Invalid Group Mask.",           // 2556968
    "Joint motion with COORD.",      // 2556969
    "Incremental motn with COORD.",  // 2556970
    "Robot in Single Step Mode.",    // 2556971
    "Invalid Position Data Type.",   // 2556972
    "Ready for ASCII Packet.",       // 2556973
    "ASCII Conversion Failed.",      // 2556974
    "Invalid ASCII Instruction.",    // 2556975
    "Invalid Number of Groups.",     // 2556976
    "Invalid Instruction packet.",   // 2556977
    "Invalid ASCII String packet.",  // 2556978
    "Invalid ASCII string size.",    // 2556979
    "Invalid Application Tool.",     // 2556980
    "Invalid Call Program Name.",    // 2556981
};
constexpr std::size_t kKnownCount = sizeof kKnownMessages / sizeof kKnownMessages[0];
static_assert(kKnownCount == 53);

}  // namespace

const char* RmiProtocolError::known_message(std::uint32_t id) {
    if (id < kFirstKnownId || id - kFirstKnownId >= kKnownCount) return nullptr;
    return kKnownMessages[id - kFirstKnownId];
}

std::optional<RmiProtocolError> RmiProtocolError::try_from(std::uint32_t id) {
    if (id == 0 || known_message(id) != nullptr) return RmiProtocolError{id};
    return std::nullopt;
}

std::string RmiProtocolError::display() const {
    const char* msg = known_message(id);
    std::string s = msg ? msg : "Unrecognized FANUC Error ID";
    s += " (";
    s += std::to_string(id);
    s += ")";
    return s;
}

// ---------------------------------------------------------------------------------------------
// UTF-8
// ---------------------------------------------------------------------------------------------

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
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        else return fail(1);
        if (i + 1 >= n) return fail(std::nullopt);
        const unsigned char b1 = s[i + 1];
        bool ok1;
        if (width == 2) ok1 = cont(b1);
        else if (width == 3)
            ok1 = (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && cont(b1)) ||
                  (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && cont(b1));
        else
            ok1 = (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && cont(b1)) ||
                  (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
        if (!ok1) return fail(1);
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
    return "other error";
}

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

std::string IoError::display() const {
    if (os_code) return std::error_code(*os_code, std::generic_category()).message() + " (os error " +
                        std::to_string(*os_code) + ")";
    if (!message.empty()) return message;
    return describe(kind);
}

// ---------------------------------------------------------------------------------------------
// RmiError
// ---------------------------------------------------------------------------------------------

RmiError::Payload RmiError::copy_payload(const Payload& p) {
    if (const auto* io = std::get_if<IoError>(&p)) return IoError::bare(io->kind);
    return p;
}

RmiError::RmiError(const RmiError& other) : kind_(other.kind_), payload_(copy_payload(other.payload_)) {}

RmiError& RmiError::operator=(const RmiError& other) {
    if (this != &other) {
        kind_ = other.kind_;
        payload_ = copy_payload(other.payload_);
    }
    return *this;
}

std::string RmiError::display() const {
    switch (kind_) {
        case Kind::Json: return std::string(kJsonErrorPrefix) + ": " + *text();
        case Kind::PacketStructure: return "Rmi packet structure error: " + *text();
        case Kind::PacketMismatch: return PacketMismatchError::kText;
        case Kind::ResponseNotFulfilled: return velmora::ResponseNotFulfilled::message;
        case Kind::Timeout: return "Operation timed out";
        case Kind::FeatureGate: return "Rmi feature gate validation error: " + feature_gate_failure()->display();
        case Kind::Utf8: return "Failed to parse RMI string: " + utf8_error()->display();
        case Kind::Protocol: return "Fanuc returned error#: " + protocol_error()->display();
        case Kind::Io: return "Failed to send data: " + io_error()->display();
        case Kind::Disconnected: return "Fanuc appears to be disconnected";
        case Kind::Initialization: return "Failed to initialize: " + *text();
        case Kind::SystemFault: return "Rmi system fault or terminate received";
    }
    return {};
}

std::string RmiError::message() const {
    if (kind_ == Kind::Io) return io_error()->display();
    return display();
}

}  // namespace velmora::rmi
