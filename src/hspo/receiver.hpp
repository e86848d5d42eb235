// HspoReceiver's core: the three bounded packet queues, stream clocks and connected flag of one
// robot, registered with the running broker (broker.hpp); and the per-stream consumer that
// HspoChannel wraps. Bindings: hspo/receiver_py.cpp.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "hspo/broker.hpp"
#include "kit/fork.hpp"

namespace velmora::hspo {

// One stream's consumer end: competes with the other channels of the stream for its packets.
struct StreamReader {
    std::size_t kind = 0;  // 0 TCP cartesian position, 1 joint angles, 2 variables
    PacketChannel::Receiver rx;
    std::shared_ptr<StreamClock> clock;
    // Made before this process was forked: the parent's broker fills the queue, and one of its
    // threads may hold the queue's or the clock's lock; this process must not touch either.
    fork::Birth birth;

    StreamReader clone() const { return {kind, rx.clone(), clock, fork::Birth()}; }
};

class Receiver {
public:
    // Registers a receiver for `ip` with the running broker; nothing when there is none.
    // Holds the broker lock while registering; callers from Python release the interpreter.
    static std::optional<Receiver> create(const IpAddress& ip, std::size_t buffer_size,
                                          std::chrono::nanoseconds connection_timeout);

    bool is_connected() const { return connected_->load(std::memory_order_relaxed); }
    // Registered before this process was forked: with the parent's broker (see StreamReader).
    bool inherited() const { return birth_.inherited(); }
    // A new consumer of stream `kind`.
    StreamReader reader(std::size_t kind) const { return streams_[kind].clone(); }

private:
    std::shared_ptr<std::atomic<bool>> connected_;
    std::array<StreamReader, proto::kStreamCount> streams_;
    fork::Birth birth_;
};

}  // namespace velmora::hspo
