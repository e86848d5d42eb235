// The process-wide HSPO broker: one UDP socket and the "hspo_server" thread that receives every
// controller's datagrams with their kernel receive times, decodes them (proto/packets.hpp),
// passes each through the stream clock (clock.hpp) of every receiver registered for the source
// address, and queues it for Python. Python starts and stops it through hspo/broker_py.cpp and
// registers receivers through hspo/receiver.*.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hspo/clock.hpp"
#include "hspo/proto/packets.hpp"
#include "kit/channel.hpp"
#include "kit/ip_addr.hpp"
#include "kit/response.hpp"
#include "kit/thread_util.hpp"

namespace velmora::hspo {

using net::IpAddress;

inline constexpr const char* kTarget = "velmora::hspo";
inline constexpr const char* kNotInitialized =
    "HSPO server not initialized. Please initialize the server before creating a driver.";

using net::SocketAddress;

using PacketChannel = Channel<proto::Packet>;
using HspoTelemetry = TelemetrySinkPtr<proto::Packet, proto::Packet>;

// One registered receiver as the broker thread holds it.
struct RobotSender {
    std::chrono::nanoseconds connection_timeout{0};
    std::optional<std::chrono::steady_clock::time_point> last_rx;
    std::shared_ptr<std::atomic<bool>> connected;
    std::array<PacketChannel::Sender, proto::kStreamCount> queues;
    std::array<std::shared_ptr<StreamClock>, proto::kStreamCount> clocks;
    HspoTelemetry sink;
    IpAddress ip;

    // Whether stream `kind`'s clock takes the packet. Cycle path.
    bool accept_packet(std::size_t kind, std::uint32_t index, std::uint32_t clock, std::uint64_t rx_us) {
        return clocks[kind]->accept(index, clock, rx_us);
    }
    // True once the receiver object and all its channels are gone.
    bool receiver_gone() const {
        for (const auto& q : queues)
            if (q.has_receivers()) return false;
        return true;
    }
};

// Counters of the running broker, for tests and benchmarks (relaxed, written by the thread).
struct BrokerStats {
    std::atomic<std::uint64_t> datagrams{0};      // received, any source
    std::atomic<std::uint64_t> packets{0};        // decoded from a registered source
    std::atomic<std::uint64_t> stale{0};          // rejected by a stream clock
    std::atomic<std::uint64_t> dropped_oldest{0};  // discarded from a full queue
    std::atomic<std::uint64_t> poll_timeout_us{0};
    std::atomic<std::uint64_t> receivers{0};      // records in the receiver map
    std::atomic<std::uint64_t> wakeups{0};
};

enum class BrokerStart { Started, AlreadyRunning, Failed };

// Starts the broker unless one runs. Blocks (holding the broker lock) until the thread's setup
// has finished. Callers from Python release the interpreter around it. A start that failed for a
// system error (the event queue, the socket or its bind, the waker; the thread itself) leaves
// its errno in `why`, when given.
BrokerStart initialize_broker(const SocketAddress& addr, std::optional<thread_util::ThreadConfig> config,
                              int* why = nullptr);
// Stops the broker, if any; joins its thread when `wait_for_thread`, else detaches it.
void destroy_broker(bool wait_for_thread);
bool has_broker_errored();
// Hands a record to the running broker (logging the registration with `buffer_size`); false
// when there is none or its thread has ended.
bool register_receiver(RobotSender record, std::size_t buffer_size);
// The running broker's counters, or nothing.
std::shared_ptr<const BrokerStats> broker_stats();

}  // namespace velmora::hspo
