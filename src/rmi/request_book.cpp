#include "rmi/request_book.hpp"

#include <limits>

#include "log/logging.hpp"

namespace velmora::rmi {

namespace {

using Family = NamedReply::Family;

bool is_fault(std::string_view name) { return name == "FRC_SystemFault" || name == "FRC_Terminate"; }

std::string_view skip_blank(std::string_view s) {
    while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) s.remove_prefix(1);
    return s;
}

// The JSON string at the start of `s` (after which `s` points), or nullopt.
std::optional<std::string> leading_string(std::string_view& s) {
    if (s.empty() || s[0] != '"') return std::nullopt;
    std::size_t end = 1;
    while (end < s.size() && s[end] != '"') end += s[end] == '\\' ? 2 : 1;
    if (end >= s.size()) return std::nullopt;
    std::string error;
    auto v = json::parse(s.substr(0, end + 1), error);
    if (!v || !v->is_string()) return std::nullopt;
    s.remove_prefix(end + 1);
    return v->string();
}

Family family_of(std::string_view tag) {
    if (tag == "Communication") return Family::Communication;
    if (tag == "Command") return Family::Command;
    if (tag == "Instruction") return Family::Instruction;
    return Family::None;
}

// The slot value for a reply read whole, to the request expecting `expected` (the reply's own
// name, but for FRC_SystemFault and FRC_Terminate).
ResponseOrError outcome_of(const char* expected, ResponsePacket reply) {
    constexpr const char* kTarget = "velmora::rmi::rmi_handle";
    const char* name = packet_name(reply);
    auto now = time_util::host_now();
    if (is_fault(name)) {
        VLOG_ERROR(kTarget, "RMI received system fault/terminate", log::display("packet", name));
        return {ResponseOrError::Error{RmiError::system_fault(), now}};
    }
    if (std::uint32_t id = error_id(reply); id != 0) {
        RmiProtocolError pe{id};
        VLOG_ERROR(kTarget, "RMI response error", log::display("packet", expected), log::display("error", pe.display()));
        return {ResponseOrError::Error{RmiError::protocol(pe), now}};
    }
    return {ResponseOrError::Response{std::move(reply), now}};
}

ResponseOrError failed(RmiError error) { return {ResponseOrError::Error{std::move(error), time_util::host_now()}}; }

// The runner's own reads, in the order they are chosen: commands that change nothing, take no
// argument and are answered at once by every controller. Each goes out under the first name no
// waiting command has.
const proto::Command& own_read(std::size_t k) {
    static const proto::Command reads[] = {proto::FrcGetStatus{}, proto::FrcGetUFrameUTool{},
                                           proto::FrcReadCartesianPosition{}};
    return reads[k];
}
constexpr std::size_t kOwnReads = 3;

// A reply to nobody: an own read's, or a lapsed FRC_Initialize's or FRC_Abort's.
bool answers_nobody(RequestRole role) { return role == RequestRole::OwnRead || role == RequestRole::Lapsed; }

}  // namespace

NamedReply named_in(std::string_view line) {
    NamedReply named;
    std::string error;
    std::size_t end = 0;
    if (auto value = json::parse_leading(line, end, error); value && value->is_object()) {
        for (const char* tag : {"Communication", "Command", "Instruction"}) {
            const json::Value* v = value->find(tag);
            if (v == nullptr || !v->is_string()) continue;
            named.family = family_of(tag);
            named.name = v->string();
            if (const json::Value* n = value->find("SequenceID")) named.number = json::read_u32(*n, error);
            return named;
        }
        return named;
    }
    // Not JSON (cut, broken, not UTF-8): a leading family tag still names the request.
    std::string_view s = skip_blank(line);
    if (s.empty() || s[0] != '{') return named;
    s = skip_blank(s.substr(1));
    auto key = leading_string(s);
    if (!key) return named;
    s = skip_blank(s);
    if (s.empty() || s[0] != ':') return named;
    s = skip_blank(s.substr(1));
    auto name = leading_string(s);
    if (!name || family_of(*key) == Family::None) return named;
    named.family = family_of(*key);
    named.name = std::move(*name);
    return named;
}

RequestBook::RequestBook(std::size_t buffer_cnt, std::chrono::nanoseconds answer_bound, RmiTelemetry telemetry,
                         std::shared_ptr<RunnerStats> stats)
    : buffer_cnt_(buffer_cnt), answer_bound_(answer_bound), telemetry_(std::move(telemetry)), stats_(std::move(stats)) {
    instructions_.reserve(buffer_cnt_);
}

void RequestBook::take_heartbeat() { take_own_read(true); }

bool RequestBook::take_own_read(bool always) {
    std::size_t k = 0;
    for (; k < kOwnReads; ++k) {
        const std::string_view name = proto::packet_name(own_read(k));
        bool taken = false;
        for (std::size_t i = 0; i < commands_.size() && !taken; ++i) taken = name == commands_[i].name;
        if (!taken) break;
    }
    own_mark_ = written_;
    own_lines_ = lines_;
    if (k == kOwnReads) {
        if (!always) return false;
        k = 0;
    }
    const proto::Command& read = own_read(k);
    unwritten_commands_.push_front(Unwritten{SendPacket(read), proto::packet_name(read), make_slot<ResponseOrError>(),
                                             RequestRole::OwnRead, {}, 0, steady::now()});
    return true;
}

const RequestBook::Waiting* RequestBook::probe_for() const {
    // One probe per silence: none until a reply line has come since the last own read.
    if (own_lines_ && *own_lines_ == lines_) return nullptr;
    // The first command written since the last own read, which has waited longest.
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        const Waiting& w = commands_[i];
        if (w.order > own_mark_ && (w.role == RequestRole::Command || w.role == RequestRole::Lapsed)) return &w;
    }
    return nullptr;
}

std::optional<RequestBook::steady::time_point> RequestBook::probe_due() const {
    const Waiting* w = probe_for();
    return w ? std::optional(w->due) : std::nullopt;
}

void RequestBook::probe_if_due(steady::time_point now) {
    const Waiting* w = probe_for();
    if (w == nullptr || w->due > now) return;
    const char* lost = w->name;
    if (!take_own_read(false)) {
        VLOG_WARN(kRunnerTarget, "RMI reply not received in time, and a command of every probe's name waits",
                  log::display("request", lost));
        return;
    }
    stats_->probes.fetch_add(1, std::memory_order_relaxed);
    VLOG_WARN(kRunnerTarget, "RMI reply not received in time, probing with a command of another name",
              log::display("request", lost), log::display("probe", unwritten_commands_.front().name));
}

void RequestBook::take(RunnerMessage&& m) {
    Unwritten u{std::move(m.packet), m.expected_name, std::move(m.slot), m.role, m.echo, ++taken_, m.sent};
    if (u.role == RequestRole::Instruction) {
        unwritten_instructions_.push_back(std::move(u));
        return;
    }
    // What the program sent before FRC_Abort and the controller has not got yet never goes out.
    if (u.role == RequestRole::Abort) {
        for (; !unwritten_instructions_.empty(); unwritten_instructions_.pop_front())
            settle(unwritten_instructions_.front().slot, failed(RmiError::aborted(kAbortedUnsent)));
    }
    unwritten_commands_.push_back(std::move(u));
}

bool RequestBook::instruction_may_go() const {
    return !unwritten_instructions_.empty() && gates_out_ == 0 && instructions_.size() < buffer_cnt_;
}

std::optional<RequestBook::Written> RequestBook::write_next(std::string& out) {
    // A command passes only the instructions held back: one free to go that was sent first goes first.
    bool instruction_first = false;
    while (true) {
        instruction_first =
            instruction_may_go() &&
            (unwritten_commands_.empty() || unwritten_instructions_.front().taken < unwritten_commands_.front().taken);
        // The number the controller expects is not known: the instruction fails unsent, and takes none.
        if (!instruction_first || last_number_) break;
        settle(unwritten_instructions_.front().slot, failed(RmiError::not_sent(kNumberUnknown)));
        unwritten_instructions_.pop_front();
    }
    if (!instruction_first && !unwritten_commands_.empty()) {
        Unwritten& u = unwritten_commands_.front();
        write_request_line(u.packet, out);
        Waiting w{u.name, std::move(u.slot), u.role, 0, ++written_, u.echo, u.sent + answer_bound_};
        if (u.role == RequestRole::Initialize || u.role == RequestRole::Abort) ++gates_out_;
        Written written{telemetry_ ? std::optional<SendPacket>(std::move(u.packet)) : std::nullopt, w.slot.get(),
                        false};
        commands_.push_back(std::move(w));
        unwritten_commands_.pop_front();
        return written;
    }
    if (!instruction_first) return std::nullopt;
    Unwritten& u = unwritten_instructions_.front();
    // 0 is not a valid SequenceID: after 2^32-1 the numbering goes on at 1.
    const std::uint32_t number = *last_number_ == std::numeric_limits<std::uint32_t>::max() ? 1 : *last_number_ + 1;
    last_number_ = number;
    if (auto* instruction = std::get_if<proto::Instruction>(&u.packet)) proto::set_sequence_id(*instruction, number);
    write_request_line(u.packet, out);
    Written w{telemetry_ ? std::optional<SendPacket>(std::move(u.packet)) : std::nullopt, u.slot.get(), true};
    instructions_.push_back(Waiting{u.name, std::move(u.slot), u.role, number, ++written_, {}, {}});
    unwritten_instructions_.pop_front();
    return w;
}

void RequestBook::session_end_written(SharedResponseSlot slot) {
    commands_.push_back(Waiting{"FRC_Disconnect", std::move(slot), RequestRole::SessionEnd, 0, ++written_, {}, {}});
}

void RequestBook::fail_written(const ResponseSlot* slot, bool instruction, const RmiError& error) {
    Queue& q = instruction ? instructions_ : commands_;
    for (std::size_t i = q.size(); i-- > 0;)
        if (q[i].slot.get() == slot) return close(Target{&q, i}, failed(error));
}

// ---------------------------------------------------------------------------------------------
// Replies

RequestBook::Target RequestBook::oldest_command(std::string_view name, const RequestEcho& echo) {
    for (std::size_t i = 0; i < commands_.size(); ++i)
        if (name.empty() || (name == commands_[i].name && commands_[i].echo.fits(echo))) return Target{&commands_, i};
    return {};
}

RequestBook::Target RequestBook::instruction(std::string_view name, std::optional<std::uint32_t> number) {
    for (std::size_t i = 0; i < instructions_.size(); ++i)
        if (name == instructions_[i].name && (!number || *number == instructions_[i].number))
            return Target{&instructions_, i};
    return {};
}

RequestBook::Target RequestBook::oldest_of_all() {
    if (commands_.empty()) return instructions_.empty() ? Target{} : Target{&instructions_, 0};
    if (instructions_.empty() || commands_.front().order < instructions_.front().order) return Target{&commands_, 0};
    return Target{&instructions_, 0};
}

RequestBook::Target RequestBook::target_of(Family family, std::string_view name, std::optional<std::uint32_t> number,
                                           const RequestEcho& echo) {
    switch (family) {
        case Family::None: return {};
        case Family::Instruction: return instruction(name, number);
        case Family::Command: return oldest_command(name == "Unknown" ? std::string_view() : name, echo);
        case Family::Communication:
            if (is_fault(name)) return oldest_of_all();
            // Once the session's FRC_Disconnect is out, the controller's FRC_Disconnect answers it.
            for (std::size_t i = 0; name == "FRC_Disconnect" && i < commands_.size(); ++i)
                if (commands_[i].role == RequestRole::SessionEnd) return Target{&commands_, i};
            return oldest_command(name);
    }
    return {};
}

void RequestBook::answer(std::string_view line) {
    ++lines_;
    // The reply usually answers the oldest waiting command or the oldest waiting instruction (a
    // completion often comes while a command sent after it waits): read straight into its record.
    const char* likely_command = commands_.empty() ? "" : commands_.front().name;
    const char* likely_instruction = instructions_.empty() ? "" : instructions_.front().name;
    std::string error;
    auto reply = read_response_packet(line, error, likely_command, likely_instruction);
    if (reply) {
        if (telemetry_) telemetry_->on_packet_received(*reply, time_util::host_now());
        Family family = Family::Instruction;
        std::optional<std::uint32_t> number;
        switch (reply->index()) {
            case 0: family = Family::Communication; break;
            case 1: family = Family::Command; break;
            default: number = proto::sequence_id(std::get<proto::InstructionResponse>(*reply));
        }
        const char* name = packet_name(*reply);
        Target t = target_of(family, name, number, echo_of(*reply));
        if (t.queue == nullptr) return unmatched(line);
        // Commands are answered in the order written, and instructions complete in that order:
        // the requests before the one answered have lost their replies. A refused instruction is
        // answered at once, while those before it may still run; a fault names no request; the
        // session's end ends every request still waiting with the lost connection.
        if (t.queue == &commands_ && !is_fault(name) && (*t.queue)[t.index].role != RequestRole::SessionEnd) {
            lose_before(commands_, t.index, kLostCommand);
            t.index = 0;
        } else if (t.queue == &instructions_ && error_id(*reply) == 0) {
            lose_before(instructions_, t.index, kLostInstruction);
            t.index = 0;
        }
        if (!is_fault(name) && answers_nobody((*t.queue)[t.index].role)) {
            stats_->own_replies.fetch_add(1, std::memory_order_relaxed);
            t.queue->erase(t.index);
            return;
        }
        const char* expected = (*t.queue)[t.index].name;
        close(t, outcome_of(expected, std::move(*reply)));
        return;
    }
    // The JSON reader refuses every byte that is not UTF-8, so only a failed line needs the UTF-8
    // check that tells the two errors apart.
    const auto bad = check_utf8(line);
    const NamedReply named = named_in(line);
    const Target t = target_of(named.family, named.name, named.number);
    if (t.queue == nullptr) {
        if (named.family != Family::None) return unmatched(line);
        RmiError e = bad ? RmiError::utf8(*bad) : RmiError::json(std::move(error));
        // Most likely the reply of the oldest command (answered at once and in order): it ends that
        // command, so that the next command of its name gets its own reply. With none waiting, an
        // instruction's completion is lost, which the next completion shows. The reader's error
        // quotes the line: escaped too.
        if (commands_.empty()) {
            VLOG_WARN(kRunnerTarget, "RMI reply names no request, dropped", log::debug("error", e.display()),
                      log::debug("response", line));
            return;
        }
        VLOG_WARN(kRunnerTarget, "RMI reply names no request, taken as the oldest command's",
                  log::display("request", commands_.front().name), log::debug("error", e.display()),
                  log::debug("response", line));
        return close(Target{&commands_, 0}, failed(std::move(e)));
    }
    if (bad) {
        RmiError e = RmiError::utf8(*bad);
        VLOG_WARN(kRunnerTarget, "Failed to read RMI response", log::display("error", e.display()));
        return close(t, failed(std::move(e)));
    }
    close(t, failed(unreadable_reply_error(line, std::move(error), (*t.queue)[t.index].name)));
}

void RequestBook::answer_too_long(const NamedReply& named) {
    ++lines_;
    const Target t = target_of(named.family, named.name, named.number);
    if (t.queue != nullptr) close(t, failed(RmiError::packet_structure("reply line too long")));
}

void RequestBook::lose_before(Queue& queue, std::size_t count, const char* text) {
    for (; count > 0; --count) close(Target{&queue, 0}, failed(RmiError::reply_lost(text)));
}

std::optional<RequestBook::steady::time_point> RequestBook::next_answer_deadline() const {
    if (gates_out_ == 0) return std::nullopt;
    std::optional<steady::time_point> first;
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        const Waiting& w = commands_[i];
        if ((w.role == RequestRole::Initialize || w.role == RequestRole::Abort) && (!first || w.due < *first))
            first = w.due;
    }
    return first;
}

void RequestBook::expire_answers(steady::time_point now) {
    if (gates_out_ == 0) return;
    for (std::size_t i = 0; i < commands_.size(); ++i) {
        Waiting& w = commands_[i];
        if ((w.role != RequestRole::Initialize && w.role != RequestRole::Abort) || w.due > now) continue;
        VLOG_WARN(kRunnerTarget, "RMI reply not received in time, taken as lost", log::display("request", w.name));
        const std::string text = std::string("Reply lost: the controller did not answer ") + w.name +
                                 " within timeout_secs, and it answers a command at once";
        // Booked on, lapsed, until the probe's reply retires it: a late reply of it is not a retry's.
        conclude(w, failed(RmiError::reply_lost(text)));
        w.role = RequestRole::Lapsed;
    }
}

void RequestBook::unmatched(std::string_view line) {
    VLOG_WARN(kRunnerTarget, "No response handle to match incoming response", log::debug("response", line));
}

void RequestBook::close(Target target, ResponseOrError value) {
    Waiting w = std::move((*target.queue)[target.index]);
    target.queue->erase(target.index);
    conclude(w, std::move(value));
}

void RequestBook::conclude(Waiting& w, ResponseOrError value) {
    // A gate's outcome: accepted, refused by the controller, or not known (its reply lost,
    // unreadable, or a fault in its place).
    const auto* error = std::get_if<ResponseOrError::Error>(&value.v);
    const bool accepted = error == nullptr;
    const bool refused = error != nullptr && error->error.kind() == RmiError::Kind::Protocol;
    settle(w.slot, std::move(value));
    switch (w.role) {
        case RequestRole::Command:
        case RequestRole::Instruction:
        case RequestRole::OwnRead:
        case RequestRole::Lapsed: return;
        case RequestRole::Initialize:
            --gates_out_;
            if (refused) return;  // the controller's count goes on (or stays unknown)
            if (!accepted) {
                // The controller may have started the program anew (expecting 1) or kept the old one.
                last_number_.reset();
                return end_held_instructions(w.name);
            }
            last_number_ = 0;
            return end_waiting_instructions(kEndedByInitialize);
        case RequestRole::Abort:
            --gates_out_;
            if (accepted) end_waiting_instructions(kAbortedWaiting);
            else if (!refused) end_held_instructions(w.name);
            return;
        case RequestRole::SessionEnd:
            // A controller answering FRC_Disconnect has finished with every request before it.
            fail_all(RmiError::disconnected());
            return;
    }
}

void RequestBook::end_waiting_instructions(const char* text) {
    for (; !instructions_.empty(); instructions_.pop_front())
        settle(instructions_.front().slot, failed(RmiError::aborted(text)));
}

void RequestBook::end_held_instructions(const char* name) {
    if (unwritten_instructions_.empty()) return;
    const RmiError e = RmiError::reply_lost(std::string("Instruction not sent: ") + name +
                                            " was never answered, so the SequenceID the controller expects next "
                                            "is not known");
    for (; !unwritten_instructions_.empty(); unwritten_instructions_.pop_front())
        settle(unwritten_instructions_.front().slot, failed(e));
}

void RequestBook::fail_all(const RmiError& error) {
    for (RingQueue<Unwritten>* q : {&unwritten_commands_, &unwritten_instructions_})
        for (; !q->empty(); q->pop_front()) settle(q->front().slot, failed(error));
    for (Queue* q : {&commands_, &instructions_})
        for (; !q->empty(); q->pop_front()) settle(q->front().slot, failed(error));
    gates_out_ = 0;
}

void RequestBook::settle(const SharedResponseSlot& slot, ResponseOrError value) {
    if (slot->set_quietly(std::move(value))) settled_.push_back(SharedResponseSlot(slot));
}

void RequestBook::notify_settled() {
    for (; !settled_.empty(); settled_.pop_front()) settled_.front()->notify();
}

}  // namespace velmora::rmi
