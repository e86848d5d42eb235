// How the Stream Motion I/O thread (runner.cpp) sends one packet: encoded into a member buffer
// in the wire form and version of the stream (proto/codec.hpp), sent on the connected socket,
// and, when the socket refuses it for want of room, tried again every 250 us within a window
// (the receive pump runs between the attempts), then counted and logged as sent or failed. Owned
// by the one I/O thread; a send may run on the cycle path (no allocation, no lock).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>

#include "kit/thread_util.hpp"
#include "stmo/proto/codec.hpp"
#include "stmo/runner.hpp"

namespace velmora::stmo {

class StmoSender {
public:
    // The thread that owns the sender: what runs between two attempts of a send (its receive
    // pump), and what it is told of a send the controller's host refused.
    class Owner {
    public:
        virtual void between_attempts() = 0;
        // A send failed with ECONNREFUSED: an earlier datagram met a closed port (ICMP).
        virtual void refused() = 0;

    protected:
        ~Owner() = default;
    };

    // `fd`, `shared`, `worker` and `owner` outlive the sender (the runner owns all of them).
    StmoSender(int fd, ConnectionShared& shared, const thread_util::ThreadHandle& worker, Owner& owner,
               StmoTelemetry telemetry, proto::WireForm form)
        : fd_(fd), shared_(shared), worker_(worker), owner_(owner), telemetry_(std::move(telemetry)), form_(form) {}

    // The protocol version the packets carry (0 until a start took the controller's answer).
    std::uint32_t version() const { return version_; }
    void set_version(std::uint32_t v) { version_ = v; }
    proto::WireForm form() const { return form_; }
    // A send waits between attempts: the statuses its pumps read are counted apart.
    bool in_retry() const { return in_retry_; }

    // Sends `packet` (`label` names it in the log), trying again within `window` (at most 250 ms)
    // while the socket refuses for want of room. True when the whole datagram went out. Four
    // failed sends in a row set the connection's errored flag.
    bool send(const char* label, const proto::TxPackets& packet, std::chrono::nanoseconds window, bool version_override);
    // The system error of the last send that failed for good (0 after one that went out).
    int last_error() const { return last_error_; }

private:
    // Tests: whether this attempt is made to fail (ConnectionShared::test_send_failures).
    bool test_send_fails();

    int fd_;
    ConnectionShared& shared_;
    const thread_util::ThreadHandle& worker_;
    Owner& owner_;
    StmoTelemetry telemetry_;
    const proto::WireForm form_;
    std::uint32_t version_ = 0;
    std::uint32_t consecutive_failures_ = 0;
    int last_error_ = 0;
    bool in_retry_ = false;
    std::array<std::uint8_t, proto::kSendBufferSize> buffer_{};
};

}  // namespace velmora::stmo
