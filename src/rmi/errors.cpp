/*
 * Turns controller error IDs into text and gives RmiError its copy rules and display strings.
 * known_message maps an ID to a fixed string, first through a short list of IDs outside the
 * contiguous table and then by offset into the table. RmiProtocolError::display adds the number to
 * that string. RmiError::display builds each kind's text from the payload its factory stored, and
 * message() uses that text for every kind except Io. Copies go through copy_payload, so a copied
 * Io error keeps only its category.
 */
#include "rmi/errors.hpp"

#include <cerrno>
#include <system_error>

namespace velmora::rmi {

// ---------------------------------------------------------------------------------------------
// Controller error IDs
// ---------------------------------------------------------------------------------------------

namespace {

// The table is indexed by id minus this value, so its entries must stay in ID order with no gaps;
// with 53 entries the last known ID is 2556981.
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
// Adding or removing a message without updating this count fails the build, which keeps the end of
// the known range in step with the table.
static_assert(kKnownCount == 53);

// IDs outside the RMIT range that controllers answer RMI requests with.
constexpr struct {
    std::uint32_t id;
    const char* message;
} kOtherMessages[] = {
    {7015, "Program already exists"},  // MEMO-015: FRC_Initialize while the RMI program runs
};

}  // namespace

// The short list is checked first, so an ID listed there wins even if it also falls in the table
// range. id < kFirstKnownId is tested before the subtraction so the unsigned difference cannot
// wrap. For example, 2556930 gives index 1 ("Invalid UTool Number."), 2556982 gives index 53, past
// the end, and both that and 0 return nullptr.
const char* RmiProtocolError::known_message(std::uint32_t id) {
    for (const auto& other : kOtherMessages) {
        if (other.id == id) return other.message;
    }
    if (id < kFirstKnownId || id - kFirstKnownId >= kKnownCount) return nullptr;
    return kKnownMessages[id - kFirstKnownId];
}

// A null message falls back to the unrecognized-ID text, so every ID, known or not, shows its
// number in parentheses; 7015 becomes "Program already exists (7015)".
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

RmiError::Payload RmiError::copy_payload(const Payload& p) {
    // Only the Io alternative is rebuilt, from its kind alone via IoError::bare; every other
    // alternative is copied whole by the variant's own copy.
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
        // Json, PacketStructure and Initialization dereference text() unchecked because their
        // factories always store a string.
        case Kind::Json: return std::string(kJsonErrorPrefix) + ": " + *text();
        case Kind::PacketStructure: return "Rmi packet structure error: " + *text();
        // packet_mismatch stores a PacketMismatchError, so text() is null and the fixed text is
        // used; reply_lost stores a string under the same kind, and that string is shown as is.
        case Kind::PacketMismatch: return text() ? *text() : PacketMismatchError::kText;
        case Kind::ResponseNotFulfilled: return velmora::ResponseNotFulfilled::message;
        case Kind::Timeout: return "Operation timed out";
        case Kind::FeatureGate: return "Rmi feature gate validation error: " + feature_gate_failure()->display();
        case Kind::Utf8: return "Failed to parse RMI string: " + utf8_error()->display();
        case Kind::Protocol: return "Fanuc returned error#: " + protocol_error()->display();
        case Kind::Io: return "Failed to send data: " + io_error()->display();
        case Kind::Disconnected: return "Fanuc appears to be disconnected";
        case Kind::Initialization: return "Failed to initialize: " + *text();
        case Kind::SystemFault: return "Rmi system fault or terminate received";
        case Kind::ForkedChild: return *text();
        case Kind::Aborted:
        case Kind::NotSent: return *text();
    }
    // Reached only when kind_ holds a value outside the enumerators, which no factory produces.
    return {};
}

std::string RmiError::message() const {
    // Io drops the "Failed to send data: " prefix and returns the I/O error's own text; all other
    // kinds return the full display text.
    if (kind_ == Kind::Io) return io_error()->display();
    return display();
}

}  // namespace velmora::rmi
