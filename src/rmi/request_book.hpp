// The RMI runner's book of requests: the requests taken from the driver and not yet written, those
// written and not yet answered, and the instructions' numbering. It decides which line goes out
// next and which request a reply line answers; the runner (runner.cpp) owns the socket and calls
// it. No socket, no Python, one thread: the runner's.
//
// A controller answers a command at once and an instruction once it completes, and holds several
// instructions at a time. So:
// - Commands go out as they come, in the order sent. A command's reply goes to the oldest waiting
//   command of its wire name; {"Command":"Unknown"} (a controller's refusal of a command) to the
//   oldest waiting command.
// - At most buffer_cnt instructions are out waiting for completion; the others wait here, in the
//   order sent. Each takes its SequenceID as it goes out (1, 2, ... from the connect), and its reply
//   goes to the waiting instruction of that SequenceID and wire name.
// - FRC_Initialize and FRC_Abort gate the instructions: while one is out and unanswered, no
//   instruction goes out. An accepted FRC_Initialize starts the numbering again at 1 (a refused one
//   leaves the count going on) and ends the instructions still waiting, whose program the
//   controller no longer runs. An accepted FRC_Abort ends the instructions still waiting; a
//   refused one leaves them waiting. An FRC_Abort taken ends at once every instruction that waits
//   here unwritten: it is never sent.
// - FRC_SystemFault and FRC_Terminate fail the oldest waiting request.
// - A reply that answers no waiting request is logged (WARN, escaped) and dropped; so is a line
//   that names no request. A reply whose name can be read but whose body cannot fails the request
//   it names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/channel.hpp"
#include "rmi/packet.hpp"
#include "rmi/rmi_handle.hpp"
#include "rmi/runner.hpp"

namespace velmora::rmi {

// What an ended instruction's handle raises.
inline constexpr const char* kAbortedUnsent = "Instruction aborted: FRC_Abort came before it was sent, and it never was";
inline constexpr const char* kAbortedWaiting = "Instruction aborted: FRC_Abort ended it before it completed";
inline constexpr const char* kEndedByInitialize =
    "Instruction aborted: FRC_Initialize started the RMI program anew before it completed";

// What a reply line names, read leniently from a line the reply reader refused: its family tag,
// wire name and (an instruction's) SequenceID, as far as they can be read.
struct NamedReply {
    enum class Family : std::uint8_t { None, Communication, Command, Instruction };
    Family family = Family::None;
    std::string name;
    std::optional<std::uint32_t> number;
};
// From a whole object when the line parses as JSON; else from its first member, when that is a
// family tag holding a string (the text after it may be cut or broken).
NamedReply named_in(std::string_view line);

class RequestBook {
public:
    explicit RequestBook(std::size_t buffer_cnt, RmiTelemetry telemetry);

    // A request, in the order the driver sent it (Request messages only).
    void take(RunnerMessage&& m);
    // Test hook: the next instruction is numbered after `last`.
    void renumber(std::uint32_t last) { last_number_ = last; }

    // A line appended to the write buffer.
    struct Written {
        std::optional<SendPacket> packet;  // for the telemetry hook
        const ResponseSlot* slot = nullptr;
        bool instruction = false;
    };
    // Appends the next line allowed out to `out` and books its request as waiting: the oldest
    // command, else the oldest instruction while fewer than buffer_cnt wait and no FRC_Initialize
    // or FRC_Abort is out unanswered (numbered as it is written). Nothing when none may go.
    std::optional<Written> write_next(std::string& out);
    // Books the session's own FRC_Disconnect, just appended to the write buffer, as waiting.
    void session_end_written(SharedResponseSlot slot);
    // A line booked as written (an instruction's or a command's) never reached the socket: its
    // request, if still waiting, fails with `error`.
    void fail_written(const ResponseSlot* slot, bool instruction, const RmiError& error);

    // One reply line (without its "\r\n", not blank): to the request it answers, or logged and
    // dropped.
    void answer(std::string_view line);
    // A reply line too long to keep, dropped: `named` is what its start named.
    void answer_too_long(const NamedReply& named);

    // Requests written and not yet answered.
    bool anything_waiting() const { return !commands_.empty() || !instructions_.empty(); }
    // Fails every request of the book with `error`: the runner ends.
    void fail_all(const RmiError& error);

    // Wakes the waiters of the requests settled since the last call (once per batch of lines).
    void notify_settled();

private:
    struct Unwritten {
        std::string bytes;
        std::size_t number_at = 0;
        std::optional<SendPacket> packet;
        const char* name = "";
        SharedResponseSlot slot;
        RequestRole role = RequestRole::Command;
    };
    struct Waiting {
        const char* name = "";
        SharedResponseSlot slot;
        RequestRole role = RequestRole::Command;
        std::uint32_t number = 0;  // an instruction's SequenceID
        std::uint64_t order = 0;   // when it was written, for the oldest of all
    };
    using Queue = RingQueue<Waiting>;
    // Where a reply goes: a waiting entry of `commands_` or `instructions_`.
    struct Target {
        Queue* queue = nullptr;
        std::size_t index = 0;
    };

    Target oldest_command(std::string_view name);  // of that name; any name when empty
    Target instruction(std::string_view name, std::optional<std::uint32_t> number);
    Target oldest_of_all();
    Target target_of(NamedReply::Family family, std::string_view name, std::optional<std::uint32_t> number);
    // Takes the entry out of its queue, stores `value` in its slot and applies what its outcome
    // means (FRC_Initialize, FRC_Abort, the session's FRC_Disconnect).
    void close(Target target, ResponseOrError value);
    void settle(const SharedResponseSlot& slot, ResponseOrError value);
    // Ends every waiting instruction with the Aborted error `text`.
    void end_waiting_instructions(const char* text);
    void unmatched(std::string_view line);

    std::size_t buffer_cnt_;
    RmiTelemetry telemetry_;
    RingQueue<Unwritten> unwritten_commands_;
    RingQueue<Unwritten> unwritten_instructions_;
    Queue commands_;      // written, answered at once: in the order written
    Queue instructions_;  // written, answered on completion: in the order written
    std::size_t gates_out_ = 0;        // FRC_Initialize and FRC_Abort written and unanswered
    std::uint32_t last_number_ = 0;    // the last SequenceID written, 0 for none yet
    std::uint64_t written_ = 0;        // lines booked as written
    RingQueue<SharedResponseSlot> settled_;  // filled this batch, waiters not yet woken
};

}  // namespace velmora::rmi
