// HspoReceiver's core (receiver.hpp).
#include "hspo/receiver.hpp"

namespace velmora::hspo {

// Builds one bounded queue and one shared StreamClock per stream kind. The sending ends and the
// clocks go into the broker's record, and the receiving ends stay in this receiver's
// StreamReaders, sharing the one connected flag. Nothing is returned when registration fails.
std::optional<Receiver> Receiver::create(const IpAddress& ip, std::size_t buffer_size,
                                         std::chrono::nanoseconds connection_timeout) {
    Receiver r;
    r.connected_ = std::make_shared<std::atomic<bool>>(false);
    RobotSender rec;
    rec.connection_timeout = connection_timeout;
    rec.connected = r.connected_;
    rec.ip = ip;
    for (std::size_t k = 0; k < proto::kStreamCount; ++k) {
        auto [tx, rx] = PacketChannel::make_bounded(buffer_size);
        auto clock = std::make_shared<StreamClock>();
        rec.queues[k] = std::move(tx);
        rec.clocks[k] = clock;
        r.streams_[k] = StreamReader{k, std::move(rx), clock, fork::Birth()};
    }
    if (!register_receiver(std::move(rec), buffer_size)) return std::nullopt;
    return r;
}

}  // namespace velmora::hspo
