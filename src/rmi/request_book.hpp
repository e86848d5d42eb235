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
//   number the controller expects next is not known. After an FRC_Initialize whose outcome is not
//   known, no instruction goes out (each fails unsent) until an FRC_Initialize is accepted: the
//   controller may have started its RMI program and expect 1, or run the old one and expect the
//   next number.
// - A command unanswered timeout_secs after it was sent has most likely lost its reply, and the
//   next request of its name would take the reply of this one (and so on, for as long as a program
//   polls that one request). The book then writes its own read (the probe), under a name no
//   waiting command has: its reply is its own and, answered in order, retires every command written
//   before it. One probe per silence: another goes only once a reply line has come since the last
//   own read, and for a command written after it. The heartbeat's read is taken under such a name
//   too. The probe going out ends no request: a late reply (come before the probe's) still goes to
//   its own request, and only the probe's reply retires those still waiting. An FRC_Initialize
//   or FRC_Abort unanswered that long is taken as lost at once (its outcome unknown, above) but
//   stays booked, lapsed: a late reply of it goes to nobody instead of to a retry of the same
//   name, and the probe's reply retires it.
// - FRC_SystemFault and FRC_Terminate fail the oldest waiting request.
// - A reply that answers no waiting request is logged (WARN, escaped) and dropped. A line that
//   names no request is the oldest waiting command's reply, most likely: that command fails with
//   the reader's error (with no command waiting, the line is logged and dropped). A reply whose
//   name can be read but whose body cannot fails the request it names.
#pragma once

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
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

    // `answer_bound`: how long after its send a command waits for its reply before it counts as
    // lost. `stats`: where the probes and the replies that go to nobody are counted.
    RequestBook(std::size_t buffer_cnt, std::chrono::nanoseconds answer_bound, RmiTelemetry telemetry,
                std::shared_ptr<RunnerStats> stats);

    // A request, in the order the driver sent it (Request messages only).
    void take(RunnerMessage&& m);
    // The runner's own read (the heartbeat), ahead of every request not yet written: FRC_GetStatus,
    // or another read when a command of that name waits unanswered.
    void take_heartbeat();
    // When the probe is due (a command unanswered timeout_secs after its send, above); nullopt
    // when none may go.
    std::optional<steady::time_point> probe_due() const;
    // Queues the probe, ahead of every request not yet written, when it is due by `now`.
    void probe_if_due(steady::time_point now);
    // Test hook: the next instruction is numbered after `last`.
    void renumber(std::uint32_t last) { last_number_ = last; }

    // What an instruction raises while the SequenceID the controller expects is not known
    // (rmi.InvalidOperationError).
    static constexpr const char* kNumberUnknown =
        "Instruction not sent: the reply to FRC_Initialize was lost, so the SequenceID the controller "
        "expects next is not known: send FRC_Abort, then FRC_Initialize";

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
    // written, or fails unsent while the number is not known. Nothing when none may go.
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
    // Ends every FRC_Initialize and FRC_Abort out unanswered past its deadline (reply lost); each
    // stays booked, lapsed.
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
        std::uint64_t taken = 0;  // when it was taken, for the order sent (0: ahead of all)
        steady::time_point sent{};
    };
    struct Waiting {
        const char* name = "";
        SharedResponseSlot slot;
        RequestRole role = RequestRole::Command;
        std::uint32_t number = 0;  // an instruction's SequenceID
        std::uint64_t order = 0;   // when it was written, for the oldest of all
        RequestEcho echo;
        steady::time_point due{};  // a command's: when its reply counts as lost (timeout_secs after its send)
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
    // The command the next probe is for: the first written since the last own read that is not
    // answered (or lapsed), once a reply line has come since that own read; nullptr for none.
    const Waiting* probe_for() const;
    // Takes the entry out of its queue and concludes it.
    void close(Target target, ResponseOrError value);
    // Stores `value` in the entry's slot and applies what its outcome means (FRC_Initialize,
    // FRC_Abort, the session's FRC_Disconnect).
    void conclude(Waiting& w, ResponseOrError value);
    // Queues an own read under a name no waiting command has, ahead of every request not yet
    // written; with every such name taken, FRC_GetStatus when `always`, else nothing (false).
    // Either way the commands written so far have had their probe.
    bool take_own_read(bool always);
    void settle(const SharedResponseSlot& slot, ResponseOrError value);
    // Ends every waiting instruction with the Aborted error `text`.
    void end_waiting_instructions(const char* text);
    // A gate (`name`) whose outcome is not known: the instructions it held back never go out.
    void end_held_instructions(const char* name);
    void unmatched(std::string_view line);

    std::size_t buffer_cnt_;
    std::chrono::nanoseconds answer_bound_;
    RmiTelemetry telemetry_;
    std::shared_ptr<RunnerStats> stats_;
    RingQueue<Unwritten> unwritten_commands_;
    RingQueue<Unwritten> unwritten_instructions_;
    Queue commands_;      // written, answered at once: in the order written
    Queue instructions_;  // written, answered on completion: in the order written
    std::size_t gates_out_ = 0;        // FRC_Initialize and FRC_Abort written and unanswered
    // The RMI program's numbering: the last SequenceID written (0 for none yet since the connect
    // or the last FRC_Initialize accepted); nullopt while it is not known (an FRC_Initialize whose
    // outcome never came), when no instruction goes out.
    std::optional<std::uint32_t> last_number_{0};
    std::uint64_t taken_ = 0;          // requests taken
    std::uint64_t written_ = 0;        // lines booked as written
    std::uint64_t lines_ = 0;          // reply lines read
    // The last own read: `written_` when it was queued (the commands written before it have had
    // their probe) and `lines_` then (nullopt: none yet; another waits for a line after it).
    std::uint64_t own_mark_ = 0;
    std::optional<std::uint64_t> own_lines_;
    RingQueue<SharedResponseSlot> settled_;  // filled this batch, waiters not yet woken
};

}  // namespace velmora::rmi
