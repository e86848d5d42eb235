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
    // What runs between two attempts of a send: the thread's receive pump.
    class Pump {
    public:
        virtual void between_attempts() = 0;

    protected:
        ~Pump() = default;
    };

    // `fd`, `shared`, `worker` and `pump` outlive the sender (the runner owns all of them).
    StmoSender(int fd, ConnectionShared& shared, const thread_util::ThreadHandle& worker, Pump& pump,
               StmoTelemetry telemetry, proto::WireForm form)
        : fd_(fd), shared_(shared), worker_(worker), pump_(pump), telemetry_(std::move(telemetry)), form_(form) {}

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

private:
    // Tests: whether this attempt is made to fail (ConnectionShared::test_send_failures).
    bool test_send_fails();

    int fd_;
    ConnectionShared& shared_;
    const thread_util::ThreadHandle& worker_;
    Pump& pump_;
    StmoTelemetry telemetry_;
    const proto::WireForm form_;
    std::uint32_t version_ = 0;
    std::uint32_t consecutive_failures_ = 0;
    bool in_retry_ = false;
    std::array<std::uint8_t, proto::kSendBufferSize> buffer_{};
};

}  // namespace velmora::stmo
