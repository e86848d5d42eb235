// The channels between the Stream Motion driver and its I/O thread, and the cancelling of a
// message dropped unread (declared in runner.hpp; the thread is runner.cpp).
#include <utility>

#include "stmo/runner.hpp"

namespace velmora::stmo {

std::pair<RxSenders, RxChannels> make_rx_channels() {
    auto [status_tx, status_rx] = StatusChannel::make_bounded(kStatusRing);
    auto [position_tx, position_rx] = PositionChannel::make_bounded(kPositionRing);
    auto [reply_tx, reply_rx] = ReplyChannel::make_bounded(kReplyRing);
    // Fill and empty the bounded rings once, so that they hold their full size from the start.
    for (std::size_t i = 0; i < kStatusRing; ++i) (void)status_tx.send(ForwardedStatus{});
    for (std::size_t i = 0; i < kPositionRing; ++i) (void)position_tx.send(proto::CommandPositionResponsePacket{});
    ForwardedStatus s;
    while (status_rx.try_recv(s) == RecvStatus::Ok) {
    }
    proto::CommandPositionResponsePacket p;
    while (position_rx.try_recv(p) == RecvStatus::Ok) {
    }
    return {RxSenders{std::move(status_tx), std::move(position_tx), std::move(reply_tx)},
            RxChannels{std::move(status_rx), std::move(position_rx), std::move(reply_rx)}};
}

void cancel_message(ToThreadMessage& message) {
    if (auto* m = std::get_if<MotionMessage>(&message)) {
        if (m->handle) m->handle->cancel();
    } else if (auto* a = std::get_if<StartAbandonedMessage>(&message)) {
        a->stopped.cancel();
    } else if (auto* f = std::get_if<FinishMessage>(&message)) {
        f->sent.cancel();
    } else if (auto* d = std::get_if<DiscardMessage>(&message)) {
        d->dropped->set(0);
    }
}

}  // namespace velmora::stmo
