// Shared pieces of every driver's response path.
#pragma once

#include <chrono>
#include <memory>
#include <utility>
#include <variant>

#include "kit/result.hpp"

namespace velmora {

// What a response slot holds once set: the reply `R` or the error `E` that ended the request, each
// with the wall-clock time (since the Unix epoch) at which it was stored.
template <typename R, typename E>
struct ResponseOrError {
    struct Response {
        R reply;
        std::chrono::nanoseconds at;
    };
    struct Error {
        E error;
        std::chrono::nanoseconds at;
    };
    std::variant<Response, Error> v;

    std::chrono::nanoseconds at() const {
        return std::visit([](const auto& x) { return x.at; }, v);
    }
    Result<R, E> result() const& {
        if (const auto* r = std::get_if<Response>(&v)) return r->reply;
        return std::get<Error>(v).error;
    }
    Result<R, E> result() && {
        if (auto* r = std::get_if<Response>(&v)) return std::move(r->reply);
        return std::move(std::get<Error>(v).error);
    }
};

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
