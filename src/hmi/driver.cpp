/*
 * Implements HmiDriver's connection life cycle and its request path. connect starts the runner
 * thread, stores the HmiConnection and publishes an HmiStatus whose handshake is not done. It then
 * runs the handshake and the after_handshake callback while handshaking_ lets only those frames
 * through get_connection, and finally republishes the status as connected. Every read, write and
 * text command ends in send_message, which encodes the frame, attaches a reply slot, queues it on
 * the runner's channel and wakes the runner. Port calls check the 16-bit limits and the wire
 * address before taking a sequence number, so a refused call consumes none.
 */
#include "hmi/driver.hpp"

#include "kit/fork.hpp"
#include "kit/time_util.hpp"
#include "log/logging.hpp"

namespace velmora::hmi {

using std::chrono::nanoseconds;
using steady = std::chrono::steady_clock;

namespace {

// "address out of range: Register 65530, 10 points, ends at wire offset 65538, past the last address
// 65535". A write of no points has no last point: it is refused when its first point's offset is
// past the last address, and says so ("0 points, starts at wire offset 65536").
HmiError address_error(proto::AddressError e, const proto::PortInfo& port, std::uint64_t index, std::uint64_t count) {
    // ZeroIndex is reported on its own because the offset arithmetic below would wrap at index - 1
    // for index 0 on a one-based port.
    if (e == proto::AddressError::ZeroIndex) return HmiError::zero_index();
    // Wire offset of the first point; for example, a one-based port with base 100, index 5 and 3
    // points gives first 104 and a last offset of 106.
    const std::uint64_t first = port.base + (port.one_based ? index - 1 : index);
    // With count 0, first + count - 1 would name an offset before the start, so the message names
    // the start instead.
    const std::string where = count == 0 ? ", starts at wire offset " + std::to_string(first)
                                         : ", ends at wire offset " + std::to_string(first + count - 1);
    return HmiError::past_last_address("address out of range: " + std::string(port.name) + " " + std::to_string(index) +
                                       ", " + std::to_string(count) + (count == 1 ? " point" : " points") + where +
                                       ", past the last address 65535");
}

// The INIT acknowledgement: InitRx, InitFinish, every other field zero, an all-zero Req body.
bool is_init_ack(const proto::Message& m) {
    // A default Header, so every field not set below must match its default for the reply to count
    // as the acknowledgement.
    proto::Header want;
    want.pkt_type = proto::PktType::InitRx;
    want.operation1 = proto::OperationType::InitFinish;
    want.operation2 = proto::OperationType::Init;
    const auto* body = std::get_if<proto::Req>(&m.body);
    // The body must be the Req alternative; any other body kind fails even if the header matches.
    return m.header == want && body != nullptr && *body == proto::Req{};
}

}  // namespace

HmiDriver::~HmiDriver() {
    // Nothing held means nothing to stop.
    if (!connection_) return;
    // A runner inherited across fork belongs to the parent, so it is dropped without a stop or a
    // join; otherwise the destructor blocks until the runner has ended.
    if (connection_->thread_handle.inherited()) let_go();
    else release(*connection_);
}

void HmiDriver::let_go() {
    // The published status is abandoned first, then the connection is handed to fork::abandon, so
    // nothing here sends, wakes or joins.
    status_.abandon();
    if (connection_) {
        fork::abandon(std::move(*connection_));
        connection_.reset();
    }
    // Cleared so a later connect in this process starts from a state with no handshake running.
    handshaking_ = false;
}

void HmiDriver::release(HmiConnection& conn) {
    // Stop is queued before the wake so the woken runner finds it. The send and wake results are
    // ignored because a runner that has already ended must still be joined.
    RunnerMessage stop;
    stop.stop = true;
    (void)conn.sender.send(std::move(stop));
    (void)conn.thread_handle.wake();
    conn.thread_handle.join();
}

HmiConnection* HmiDriver::get_connection() {
    if (!connection_) return nullptr;
    // A held connection whose handshake failed is refused here; status_ is non-null whenever
    // connection_ is, because connect publishes right after storing it.
    if (!status_.current()->handshake_done && !handshaking_) return nullptr;
    // A dead runner would never answer, so the request is refused rather than queued.
    if (!connection_->thread_handle.is_running()) {
        VLOG_ERROR(kDriverTarget, "HMI runner thread is dead, connection lost", log::display("addr", addr_.to_string()));
        return nullptr;
    }
    return &*connection_;
}

bool HmiDriver::is_connected() const {
    auto s = status_.read();
    // A null status means no connection. Reading only the published copy lets this run beside
    // connect and disconnect without touching connection_.
    return s && s->handshake_done && s->thread.is_running();
}

bool HmiDriver::has_connection_errored() const {
    auto s = status_.read();
    // An inherited runner's error flag belongs to the parent, so a forked child reports false.
    return s && !s->thread.inherited() && s->errored->load(std::memory_order_relaxed);
}

void HmiDriver::publish_status(std::shared_ptr<const std::atomic<bool>> errored, bool handshake_done) {
    // Publishing null makes both watching calls return false until a new connection is stored.
    if (!connection_) {
        status_.publish(nullptr);
        return;
    }
    status_.publish(std::make_unique<HmiStatus>(
        HmiStatus{connection_->thread_handle.watch(), std::move(errored), handshake_done}));
}

Result<Unit> HmiDriver::connect(double timeout_secs, std::optional<thread_util::ThreadConfig> thread_config,
                                const WaitFn& wait, std::optional<nanoseconds> heartbeat,
                                const AfterHandshake& after_handshake, bool clear_assignments) {
    // Written as a negation so NaN is refused as well as zero and negatives.
    if (!(timeout_secs > 0)) return HmiError::other("timeout_secs must be positive");
    auto duration = Duration::from_secs_f64(timeout_secs);
    if (!duration) return HmiError::other("timeout_secs is too large");
    const std::string addr = addr_.to_string();
    VLOG_INFO(kDriverTarget, "Attempting to connect HmiDriver", log::display("addr", addr));
    // A positive timeout so small that it rounds to a zero duration still fails here.
    if (duration->is_zero()) return HmiError::other("Timeout must be positive");
    if (connection_) {
        // A healthy connection makes connect a no-op, without a new handshake.
        if (is_connected()) return Unit{};
        // A failed handshake or an ended runner: start over on a new connection.
        HmiConnection old = std::move(*connection_);
        connection_.reset();
        // The status is cleared before the blocking join, so watchers never see the old runner as
        // current while it stops.
        publish_status(nullptr, false);
        release(old);
    }

    auto [sender, receiver] = RunnerChannel::make();
    auto handle = thread_util::ThreadHandle::create();
    auto started = start_runner(addr_, kHmiPort, handle.to_pass_in(), std::move(receiver), thread_config, telemetry_,
                                seq_, retire_after_);
    // On a failed start nothing has been stored, so the driver holds no connection.
    if (!started.ok()) return std::move(started.error());
    handle.set_handle(std::move(started.value().thread));
    handle.set_poll_waker(std::move(started.value().waker));
    // Each new connection numbers its frames from 0, whatever the previous one reached.
    seq_->store(0, std::memory_order_relaxed);
    connection_.emplace(HmiConnection{std::move(handle), std::move(sender), std::move(started.value().wake_pending),
                                      std::move(started.value().ended), std::move(started.value().stats)});
    // handshake_done false: is_connected stays false for the whole handshake.
    publish_status(started.value().errored, false);

    // Until the handshake has completed only its own frames go out: a request made after a failed
    // handshake is refused with NotConnected, nothing sent.
    struct Handshaking {
        bool& flag;
        // RAII, so handshaking_ is cleared on every exit from the block, including an exception
        // thrown by the wait.
        explicit Handshaking(bool& f) : flag(f) { flag = true; }
        ~Handshaking() { flag = false; }  // also when an interrupted wait unwinds
    };
    Result<Unit> done = Unit{};
    {
        Handshaking during(handshaking_);
        const auto start = steady::now();
        done = handshake(duration->as_nanos(), wait, clear_assignments);
        if (done.ok() && after_handshake) {
            // The time left of the one budget, clamped at zero, so the handshake and the callback
            // share timeout_secs.
            auto left = duration->as_nanos() - std::chrono::duration_cast<nanoseconds>(steady::now() - start);
            done = after_handshake(left.count() > 0 ? left : nanoseconds{0});
        }
    }
    // On failure the connection stays held and unpublished as connected; the next connect releases
    // it and starts over.
    if (!done.ok()) return done;
    if (heartbeat) {
        // From here on, not during the handshake: its frames keep their sequence numbers.
        RunnerMessage beat;
        beat.heartbeat = *heartbeat;
        (void)connection_->sender.send(std::move(beat));
        (void)connection_->thread_handle.wake();
    }
    // The same error flag is republished with handshake_done set, which is the moment is_connected
    // turns true.
    publish_status(status_.current()->errored, true);
    VLOG_INFO(kDriverTarget, "HmiDriver connected", log::display("addr", addr));
    return Unit{};
}

Result<Unit> HmiDriver::handshake(nanoseconds budget, const WaitFn& wait, bool clear_assignments) {
    const auto start = steady::now();
    // Remaining budget, never negative, recomputed at each wait so the three steps share one
    // deadline.
    auto left = [&] {
        auto l = budget - std::chrono::duration_cast<nanoseconds>(steady::now() - start);
        return l.count() > 0 ? l : nanoseconds{0};
    };
    auto await = [&](const HmiHandleGeneric& h) {
        return wait ? wait(h, left()) : h.wait_timeout(left());
    };
    // A send that fails because the runner has already ended reports why it ended.
    auto send_error = [&](HmiError e) {
        // If the runner has already recorded why it ended, that reason replaces the generic send
        // error.
        if (auto why = connection_->ended->get()) return *why;
        return e;
    };

    auto init = send_message(proto::init_request(), proto::ReplyRule{.init = true});
    if (!init.ok()) return send_error(std::move(init.error()));
    auto ack = await(init.value());
    if (!ack.ok()) return std::move(ack.error());
    // The shared counter advances once per completed step; CLRASG then draws its own number
    // through next_seq in send_write.
    seq_->fetch_add(1, std::memory_order_relaxed);
    // Any reply other than the exact acknowledgement fails connect, and the connection stays held.
    if (!is_init_ack(ack.value())) {
        VLOG_ERROR(kDriverTarget, "Failed to connect HmiDriver: did not receive expected ACKs",
                   log::display("addr", addr_.to_string()));
        return HmiError::other("Failed to receive ACK for INIT");
    }

    auto magic = send_message(proto::magic_request());
    if (!magic.ok()) return send_error(std::move(magic.error()));
    auto magic_reply = await(magic.value());
    // The magic reply's content is not examined; only its arrival within the budget matters.
    if (!magic_reply.ok()) return std::move(magic_reply.error());
    seq_->fetch_add(1, std::memory_order_relaxed);

    // Left out, the assignments other clients made stay; this connection's own are made again by
    // after_handshake, over whatever the table holds.
    if (!clear_assignments) return Unit{};
    // CLRASG passes get_connection because handshaking_ is still set.
    auto clear = write_command("CLRASG");
    if (!clear.ok()) return send_error(std::move(clear.error()));
    auto clear_reply = await(clear.value().generic);
    if (!clear_reply.ok()) return std::move(clear_reply.error());
    return Unit{};
}

Result<Unit> HmiDriver::disconnect() {
    if (!connection_) return HmiError::not_connected();
    // In a forked child the parent's connection is only dropped, and the call still succeeds.
    if (connection_->thread_handle.inherited()) {
        let_go();
        return Unit{};
    }
    HmiConnection conn = std::move(*connection_);
    connection_.reset();
    // The status is cleared before the join so watchers stop reporting the old runner at once.
    publish_status(nullptr, false);
    const std::string addr = addr_.to_string();
    VLOG_INFO(kDriverTarget, "HmiDriver disconnecting", log::display("addr", addr));
    // Blocks until the runner thread has exited; outstanding requests fail with NotConnected.
    release(conn);
    VLOG_INFO(kDriverTarget, "HmiDriver disconnected", log::display("addr", addr));
    return Unit{};
}

Result<HmiHandleGeneric> HmiDriver::send_message(proto::Message message, proto::ReplyRule rule) {
    HmiConnection* conn = get_connection();
    if (!conn) return HmiError::not_connected();
    // The key is read before the message is moved into the runner message.
    const std::uint8_t key = message.key();
    if (log::enabled(log::Level::Trace))
        VLOG_TRACE(kDriverTarget, "Sending message", log::display("message", message.debug()));
    RunnerMessage m;
    // Encoded before the move below, because encode needs the message itself.
    message.encode(m.bytes);
    m.message = std::move(message);
    m.slot = make_slot<ResponseOrError>();
    m.key = key;
    m.rule = rule;
    // Handshake frames are queued with retire false; only requests made outside the handshake are
    // subject to the retirement bound.
    m.retire = !handshaking_;
    HmiHandleGeneric handle{m.slot};
    // A closed channel means the runner is gone, reported as BrokenPipe.
    if (conn->sender.send(std::move(m)) != SendStatus::Ok)
        return HmiError::io(IoError::custom(IoErrorKind::BrokenPipe, kSendClosed));
    VLOG_TRACE(kDriverTarget, "Sent message");
    // Only the caller that flips wake_pending from false to true wakes the runner, so a burst of
    // requests costs one wake.
    if (!conn->wake_pending->exchange(true, std::memory_order_acq_rel)) (void)conn->thread_handle.wake();
    VLOG_TRACE(kDriverTarget, "Woke waker");
    return handle;
}

Result<PortRead> HmiDriver::read_port(const proto::PortInfo& port, std::uint64_t index, std::uint64_t count) {
    // Checked before any address arithmetic, so the arithmetic below works on values that fit in
    // 16 bits.
    if (index > 0xFFFF || count > 0xFFFF) return HmiError::invalid_int_size();
    proto::Address a = proto::wire_address(port, index, count);
    if (a.error) return address_error(*a.error, port, index, count);
    std::uint16_t target = a.value;
    std::uint32_t size = static_cast<std::uint32_t>(count);
    PortRead out;
    out.second = static_cast<std::uint16_t>(count);
    // An extended reply carries exactly the bytes the points fill: whole bytes of bits, or words.
    proto::ReplyRule rule;
    // Bit ports are read in whole bytes. The request covers the span from bit_span, and first
    // records where the wanted point sits in the first byte.
    if (port.kind == proto::PortKind::Bits) {
        proto::BitSpan s = proto::bit_span(a.value, count);
        // The span grows to byte boundaries, so it can exceed 16 bits even when count fits.
        if (s.size_bits > 0xFFFF) return HmiError::invalid_int_size();
        target = s.start;
        size = s.size_bits;
        out.first = s.first_bit;
        rule.data_len = s.size_bits / 8;
    } else {
        // The reply's payload length is a 16-bit field: no frame carries more than 32767 words.
        if (2 * count > 0xFFFF) return HmiError::invalid_int_size();
        // For word ports the context is the point offset from the port base, plus the count.
        out.first = static_cast<std::uint16_t>(a.value - port.base);
        rule.data_len = 2 * size;
    }
    // The sequence number is taken only after every check has passed, so a refused read consumes
    // none.
    const std::uint8_t seq = next_seq();
    auto sent =
        send_message(proto::read_request(seq, port.segment, target, static_cast<std::uint16_t>(size)), rule);
    if (!sent.ok()) return std::move(sent.error());
    out.handle = std::move(sent.value());
    return out;
}

Result<HmiHandle<std::vector<std::int16_t>>> HmiDriver::read_registers(std::uint64_t index, std::uint64_t count) {
    auto r = read_port(proto::port_info(proto::DataPortVariants::Register), index, count);
    if (!r.ok()) return std::move(r.error());
    // The generic handle is wrapped with the word caster and the context that read_port computed.
    return HmiHandle<std::vector<std::int16_t>>{std::move(r.value().handle), caster_words, r.value().first,
                                                r.value().second};
}

std::optional<HmiError> HmiDriver::check_write(const proto::PortInfo& port, std::uint64_t index, std::size_t count,
                                               std::size_t payload_len, std::uint16_t& address) {
    // The index is checked before the address, and the count and payload after it, so an address
    // that is out of range is reported before an oversize count.
    if (index > 0xFFFF) return HmiError::invalid_int_size();
    proto::Address a = proto::wire_address(port, index, count);
    if (a.error) return address_error(*a.error, port, index, count);
    if (count > 0xFFFF || payload_len > 0xFFFF) return HmiError::invalid_int_size();
    // address is written only on success.
    address = a.value;
    return std::nullopt;
}

Result<HmiHandle<Unit>> HmiDriver::send_write(const proto::PortInfo& port, std::uint64_t index, std::size_t count,
                                              const proto::Payload& payload, std::uint16_t address,
                                              const std::string& values) {
    VLOG_TRACE(kDriverTarget, "Writing to port", log::display("port", port.name),
               log::display("index", static_cast<std::uint16_t>(index)), log::display("values", values));
    const std::uint8_t seq = next_seq();
    auto sent = send_message(proto::new_write_req(port.name, seq, port.segment, address,
                                                  static_cast<std::uint16_t>(count), payload.bytes(), values));
    if (!sent.ok()) return std::move(sent.error());
    // A write's reply carries no data, hence caster_null and a zero context.
    return HmiHandle<Unit>{std::move(sent.value()), caster_null, 0, 0};
}

namespace {
template <typename T>
std::string values_text(std::span<const T> values) {
    // The debug text is built only when trace logging is on; otherwise an empty string avoids
    // formatting every value.
    return log::enabled(log::Level::Trace) ? proto::debug_values(values) : std::string();
}
}  // namespace

Result<HmiHandle<Unit>> HmiDriver::write_bits(const proto::PortInfo& port, std::uint64_t index,
                                              std::span<const bool> values) {
    std::uint16_t address = 0;
    // Payload length 0: the bit count alone is bounded to 16 bits.
    if (auto e = check_write(port, index, values.size(), 0, address)) return std::move(*e);
    proto::Payload payload;
    proto::pack_bits(address, values, payload);
    return send_write(port, index, values.size(), payload, address, values_text(values));
}

Result<HmiHandle<Unit>> HmiDriver::write_words(const proto::PortInfo& port, std::uint64_t index,
                                               std::span<const std::int16_t> values) {
    std::uint16_t address = 0;
    // Two payload bytes per word; for example, 40000 words pass the count check but their 80000
    // bytes raise InvalidIntSize.
    if (auto e = check_write(port, index, values.size(), values.size() * 2, address)) return std::move(*e);
    proto::Payload payload;
    proto::pack_words(values, payload);
    return send_write(port, index, values.size(), payload, address, values_text(values));
}

Result<HmiHandle<Unit>> HmiDriver::write_text(const proto::PortInfo& port, std::uint64_t index,
                                              std::span<const std::string> values) {
    std::size_t len = 0;
    // Byte length of the items plus one byte between consecutive items; for example, ["AB", "CDE"]
    // gives 2 + 1 + 3 = 6.
    for (std::size_t i = 0; i < values.size(); ++i) len += values[i].size() + (i ? 1 : 0);
    std::uint16_t address = 0;
    // For text, the point count and the payload length are the same byte count.
    if (auto e = check_write(port, index, len, len, address)) return std::move(*e);
    proto::Payload payload;
    proto::pack_text(values, payload);
    return send_write(port, index, len, payload, address, values_text(values));
}

Result<HmiHandle<Unit>> HmiDriver::write_registers(std::uint64_t index, std::span<const std::int16_t> values) {
    return write_words(proto::port_info(proto::DataPortVariants::Register), index, values);
}

Result<HmiHandle<Unit>> HmiDriver::write_command(std::string text) {
    // A one-item list, so no separator byte is added, written at index 0 of the Command port.
    std::string values[1] = {std::move(text)};
    return write_text(proto::port_info(proto::DataPortVariants::Command), 0, values);
}

}  // namespace velmora::hmi
