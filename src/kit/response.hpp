// Shared pieces of every driver's response path.
#pragma once

#include <chrono>
#include <memory>

namespace velmora {

// A response slot read, or its waiter woken, while it held no value yet.
struct ResponseNotFulfilled {
    static constexpr const char* message = "Response has not been fulfilled yet";
};

// Optional observer of an I/O thread's traffic. Nothing in the module installs one; the drivers
// carry the optional sink to their threads and call it where present. Implementations must be
// safe for concurrent calls from several I/O threads, and must not wait for a lock that another
// thread may hold: they run on the cycle path.
template <typename S, typename R>
class TelemetrySink {
public:
    virtual ~TelemetrySink() = default;
    virtual void on_start() = 0;
    virtual void on_packet_sent(const S& packet, std::chrono::nanoseconds sent_at) = 0;
    virtual void on_packet_received(const R& packet, std::chrono::nanoseconds received_at) = 0;
};

template <typename S, typename R>
using TelemetrySinkPtr = std::shared_ptr<TelemetrySink<S, R>>;

}  // namespace velmora
