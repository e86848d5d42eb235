// The RMI runner's book of requests: the requests taken from the driver and not yet written, those
// written and not yet answered, and the instructions' numbering. It decides which line goes out
// next and which request a reply line answers; the runner (runner.cpp) owns the socket and calls
// it. No socket, no Python, one thread: the runner's.
//
// A controller answers a command at once and an instruction once it completes, and holds several
// instructions at a time, which it runs one after another. So:
// - Requests go out in the order sent, but that a command passes the instructions held back (by
//   buffer_cnt, or by an unanswered FRC_Initialize or FRC_Abort): an instruction free to go is
//   written before a command sent after it.
// - A command's reply goes to the oldest waiting command of its wire name whose request it echoes
//   (a port, a register, a tool or frame number, a group: RequestEcho); {"Command":"Unknown"} (a
//   controller's refusal of a command) to the oldest waiting command. Commands are answered in
//   the order written, so every command written before the one answered has lost its reply: it
//   ends at once (reply_lost).
// - At most buffer_cnt instructions are out waiting for completion; the others wait here, in the
//   order sent. Each takes its SequenceID as it goes out (1, 2, ... from the connect), and its reply
//   goes to the waiting instruction of that SequenceID and wire name. An instruction that
//   completed (ErrorID 0) completed after every instruction written before it: those still
//   waiting have lost their replies and end at once. (A refusal comes at once, before the
//   completion of those that run: it ends nothing else.)
// - FRC_Initialize and FRC_Abort gate the instructions: while one is out and unanswered, no
//   instruction goes out. An accepted FRC_Initialize starts the numbering again at 1 (a refused one
//   leaves the count going on) and ends the instructions still waiting, whose program the
//   controller no longer runs. An accepted FRC_Abort ends the instructions still waiting; a
//   refused one leaves them waiting. An FRC_Abort taken ends at once every instruction that waits
//   here unwritten: it is never sent. A gate whose outcome is not known (its reply lost, not
//   answered within the configured time-out, or unreadable) ends the instructions held here: the
//   number the controller expects next is not known.
// - FRC_SystemFault and FRC_Terminate fail the oldest waiting request.
// - A reply that answers no waiting request is logged (WARN, escaped) and dropped. A line that
//   names no request is the oldest waiting command's reply, most likely: that command fails with
//   the reader's error (with no command waiting, the line is logged and dropped). A reply whose
//   name can be read but whose body cannot fails the request it names.
#pragma once

#include <cstddef>
#include <chrono>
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
// What a request whose reply was lost raises (rmi.ProtocolError).
inline constexpr const char* kLostCommand =
    "Reply lost: the controller answered a command sent after this one, and it answers commands in order";
inline constexpr const char* kLostInstruction =
    "Reply lost: the controller completed an instruction sent after this one, and it runs them in order";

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
    using steady = std::chrono::steady_clock;

    // `answer_bound`: how long an FRC_Initialize or FRC_Abort waits for its reply before it
    // counts as lost.
    RequestBook(std::size_t buffer_cnt, std::chrono::nanoseconds answer_bound, RmiTelemetry telemetry);

    // A request, in the order the driver sent it (Request messages only).
    void take(RunnerMessage&& m);
    // The runner's own FRC_GetStatus (the heartbeat), after every request taken so far.
    void take_heartbeat();
    // Test hook: the next instruction is numbered after `last`.
    void renumber(std::uint32_t last) { last_number_ = last; }

    // A line appended to the write buffer.
    struct Written {
        std::optional<SendPacket> packet;  // for the telemetry hook
        const ResponseSlot* slot = nullptr;
        bool instruction = false;
    };
    // Writes the line of the next request allowed out at the end of `out` (straight from its
    // record, write_request_line) and books the request as waiting: the oldest request taken,
    // passing the instructions held back (fewer than buffer_cnt may wait, none while an
    // FRC_Initialize or FRC_Abort is out unanswered); an instruction is numbered as it is
    // written. Nothing when none may go.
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

    // An FRC_Initialize or FRC_Abort is out unanswered.
    bool gate_out() const { return gates_out_ > 0; }
    // When the first FRC_Initialize or FRC_Abort out counts as lost; nullopt with none out.
    std::optional<steady::time_point> next_answer_deadline() const;
    // Ends every FRC_Initialize and FRC_Abort out unanswered past its deadline (reply lost).
    void expire_answers(steady::time_point now);

    // Requests written and not yet answered.
    bool anything_waiting() const { return !commands_.empty() || !instructions_.empty(); }
    // Fails every request of the book with `error`: the runner ends.
    void fail_all(const RmiError& error);

    // Wakes the waiters of the requests settled since the last call (once per batch of lines).
    void notify_settled();

private:
    struct Unwritten {
        SendPacket packet;
        const char* name = "";
        SharedResponseSlot slot;
        RequestRole role = RequestRole::Command;
        RequestEcho echo;
        std::uint64_t taken = 0;  // when it was taken, for the order sent
    };
    struct Waiting {
        const char* name = "";
        SharedResponseSlot slot;
        RequestRole role = RequestRole::Command;
        std::uint32_t number = 0;  // an instruction's SequenceID
        std::uint64_t order = 0;   // when it was written, for the oldest of all
        RequestEcho echo;
        steady::time_point answer_by{};  // FRC_Initialize and FRC_Abort: when the reply counts as lost
    };
    using Queue = RingQueue<Waiting>;
    // Where a reply goes: a waiting entry of `commands_` or `instructions_`.
    struct Target {
        Queue* queue = nullptr;
        std::size_t index = 0;
    };

    // The oldest waiting command of that name whose request `echo` fits; any name when empty.
    Target oldest_command(std::string_view name, const RequestEcho& echo = {});
    Target instruction(std::string_view name, std::optional<std::uint32_t> number);
    Target oldest_of_all();
    Target target_of(NamedReply::Family family, std::string_view name, std::optional<std::uint32_t> number,
                     const RequestEcho& echo = {});
    // Ends the `count` requests at the front of `queue`, whose replies were lost.
    void lose_before(Queue& queue, std::size_t count, const char* text);
    bool instruction_may_go() const;
    // Takes the entry out of its queue, stores `value` in its slot and applies what its outcome
    // means (FRC_Initialize, FRC_Abort, the session's FRC_Disconnect).
    void close(Target target, ResponseOrError value);
    void settle(const SharedResponseSlot& slot, ResponseOrError value);
    // Ends every waiting instruction with the Aborted error `text`.
    void end_waiting_instructions(const char* text);
    // A gate (`name`) whose outcome is not known: the instructions it held back never go out.
    void end_held_instructions(const char* name);
    void unmatched(std::string_view line);

    std::size_t buffer_cnt_;
    std::chrono::nanoseconds answer_bound_;
    RmiTelemetry telemetry_;
    RingQueue<Unwritten> unwritten_commands_;
    RingQueue<Unwritten> unwritten_instructions_;
    Queue commands_;      // written, answered at once: in the order written
    Queue instructions_;  // written, answered on completion: in the order written
    std::size_t gates_out_ = 0;        // FRC_Initialize and FRC_Abort written and unanswered
    std::uint32_t last_number_ = 0;    // the last SequenceID written, 0 for none yet
    std::uint64_t taken_ = 0;          // requests taken
    std::uint64_t written_ = 0;        // lines booked as written
    RingQueue<SharedResponseSlot> settled_;  // filled this batch, waiters not yet woken
};

}  // namespace velmora::rmi
