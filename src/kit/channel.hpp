// The module's one channel: multi-producer, multi-consumer, with closed detection.
//
// - `make()`: unbounded. `make_bounded(n)`: at most n queued values; `make_bounded(0)` is a
//   hand-over channel that queues nothing: a value passes only to a receiver blocked in
//   recv_timeout at that moment, and try_recv never yields one.
// - Senders and receivers are counted: receivers see Disconnected once every sender is gone and
//   the queue is empty; senders see Disconnected once every receiver is gone (or closed).
// - Receivers are cloned for several consumers; they compete, each value goes to one of them.
// - `send_drop_oldest` never blocks nor fails on a full channel: it discards the oldest value.
// Every operation takes the channel's own lock for a short run; a waiting receiver sleeps on a
// Notifier (kit/notifier.hpp), outside the lock. A thread that must never wait for another one,
// which may be kept off the processor while it holds the lock, uses the `try_..._if_free` calls:
// they give Busy, having done nothing, when the lock is taken. Values sit in a ring that grows
// (doubling) only when it is full, so a queue that has reached its working size allocates no
// more: safe on the cycle path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kit/notifier.hpp"

namespace velmora {

inline constexpr const char* kSendClosed = "sending on a closed channel";
inline constexpr const char* kRecvClosed = "receiving on a closed channel";

// Busy: only from the `_if_free` calls, when another thread held the lock (nothing was done).
enum class RecvStatus { Ok, Empty, Timeout, Disconnected, Busy };
enum class SendStatus { Ok, Full, Disconnected, Busy };

namespace detail {

// A first-in, first-out ring with pushes at both ends; grows by doubling when full.
template <typename T>
class Ring {
public:
    bool empty() const { return len_ == 0; }
    std::size_t size() const { return len_; }
    // Room for `n` values from now on (an empty ring only).
    void reserve(std::size_t n) {
        if (len_ == 0 && buf_.size() < n) {
            buf_ = std::vector<T>(n);
            head_ = 0;
        }
    }
    T& front() { return buf_[head_]; }
    T& back() { return buf_[(head_ + len_ - 1) % buf_.size()]; }
    // The value `k` places from the front.
    T& operator[](std::size_t k) { return buf_[(head_ + k) % buf_.size()]; }
    const T& operator[](std::size_t k) const { return buf_[(head_ + k) % buf_.size()]; }
    // Drops the value `k` places from the front; those behind it move up one place.
    void erase(std::size_t k) {
        if (k == 0) return pop_front();
        for (; k + 1 < len_; ++k) (*this)[k] = std::move((*this)[k + 1]);
        pop_back();
    }
    void swap(Ring& o) noexcept {
        buf_.swap(o.buf_);
        std::swap(head_, o.head_);
        std::swap(len_, o.len_);
    }
    // Drops the back value, leaving a default value in its place.
    void pop_back() {
        back() = T{};
        --len_;
    }
    // Drops the front value, leaving a default value (no resources held) in its place.
    void pop_front() {
        buf_[head_] = T{};
        head_ = (head_ + 1) % buf_.size();
        --len_;
    }
    void push_back(T&& v) {
        grow_if_full();
        buf_[(head_ + len_) % buf_.size()] = std::move(v);
        ++len_;
    }
    void push_front(T&& v) {
        grow_if_full();
        head_ = (head_ + buf_.size() - 1) % buf_.size();
        buf_[head_] = std::move(v);
        ++len_;
    }

private:
    void grow_if_full() {
        if (len_ < buf_.size()) return;
        std::vector<T> bigger(buf_.empty() ? 8 : buf_.size() * 2);
        for (std::size_t k = 0; k < len_; ++k) bigger[k] = std::move(buf_[(head_ + k) % buf_.size()]);
        buf_ = std::move(bigger);
        head_ = 0;
    }
    std::vector<T> buf_;
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

}  // namespace detail

// The same ring for a queue that one I/O thread owns (no lock): allocation only while it grows.
template <typename T>
using RingQueue = detail::Ring<T>;

template <typename T>
class Channel {
    struct State {
        std::mutex m;
        Notifier arrived;  // moves at each value queued and when the last sender goes
        detail::Ring<T> queue;
        bool bounded = false;
        std::size_t capacity = 0;  // bound when `bounded`; 0: hand-over
        std::size_t senders = 0;
        std::size_t receivers = 0;
        std::size_t waiting = 0;  // receivers blocked in recv_timeout

        // How many values may sit in the queue now.
        bool has_room() const {
            if (!bounded) return true;
            if (capacity == 0) return queue.size() < waiting;
            return queue.size() < capacity;
        }
        // Whether a value may be taken without a hand-over wait.
        bool takeable() const { return !queue.empty() && !(bounded && capacity == 0); }
        // Queues `value` at the back (front) under the lock; false when there is no room and
        // the oldest is not to be dropped. `dropped` tells whether a value was lost.
        bool put(T&& value, bool front, bool drop_oldest, bool* dropped) {
            if (!has_room()) {
                if (!drop_oldest) return false;
                if (dropped) *dropped = true;
                if (queue.empty()) return true;  // hand-over with nobody waiting
                queue.pop_front();
            }
            if (front) queue.push_front(std::move(value));
            else queue.push_back(std::move(value));
            return true;
        }
        // Tests: holds the lock for `d`, as a thread kept off the processor inside a call would.
        void hold_lock(std::chrono::nanoseconds d) {
            std::lock_guard lock(m);
            std::this_thread::sleep_for(d);
        }
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
            std::lock_guard lock(s_->m);
            ++s_->senders;
        }
        Sender(const Sender& o) : Sender(o.s_) {}
        Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
        Sender& operator=(Sender o) {
            std::swap(s_, o.s_);
            return *this;
        }
        ~Sender() { reset(); }

        void reset() {
            if (!s_) return;
            {
                std::lock_guard lock(s_->m);
                --s_->senders;
            }
            s_->arrived.notify_all();
            s_.reset();
        }
        bool valid() const { return static_cast<bool>(s_); }

        // Queues at the back; Disconnected when every receiver is gone, Full on a bounded channel
        // without room (the value is then left in `value`).
        SendStatus send(T&& value) { return push(std::move(value), false, false); }
        SendStatus send_front(T&& value) { return push(std::move(value), true, false); }
        // Queues at the back; on a full bounded channel the oldest queued value is discarded
        // first. On a hand-over channel without a waiting receiver the value itself is dropped.
        // Ok, or Disconnected when every receiver is gone; `dropped` tells whether a value was lost.
        SendStatus send_drop_oldest(T&& value, bool* dropped = nullptr) {
            return push(std::move(value), false, true, dropped);
        }

        // Moves every value of `values`, oldest first, to the back of the queue as
        // send_drop_oldest would, under one lock. Ok leaves `values` empty; Disconnected leaves
        // it as it was.
        SendStatus send_all_drop_oldest(detail::Ring<T>& values) { return push_all(values, false); }
        // The same when no other thread holds the lock now; Busy (`values` as it was) otherwise.
        SendStatus try_send_all_drop_oldest_if_free(detail::Ring<T>& values) { return push_all(values, true); }

        // Whether any receiver is still open.
        bool has_receivers() const {
            if (!s_) return false;
            std::lock_guard lock(s_->m);
            return s_->receivers > 0;
        }

        void hold_lock_for_test(std::chrono::nanoseconds d) { s_->hold_lock(d); }
        // Tests: what holds the lock for a while later on, also once this end is gone.
        std::function<void(std::chrono::nanoseconds)> lock_holder_for_test() const {
            return [s = s_](std::chrono::nanoseconds d) { s->hold_lock(d); };
        }

    private:
        SendStatus push_all(detail::Ring<T>& values, bool if_free) {
            if (!s_) return SendStatus::Disconnected;
            {
                std::unique_lock lock(s_->m, std::defer_lock);
                if (!if_free) lock.lock();
                else if (!lock.try_lock()) return SendStatus::Busy;
                if (s_->receivers == 0) return SendStatus::Disconnected;
                for (; !values.empty(); values.pop_front()) (void)s_->put(std::move(values.front()), false, true, nullptr);
            }
            s_->arrived.notify_all();
            return SendStatus::Ok;
        }
        SendStatus push(T&& value, bool front, bool drop_oldest, bool* dropped = nullptr) {
            if (dropped) *dropped = false;
            if (!s_) return SendStatus::Disconnected;
            {
                std::lock_guard lock(s_->m);
                if (s_->receivers == 0) return SendStatus::Disconnected;
                if (!s_->put(std::move(value), front, drop_oldest, dropped)) return SendStatus::Full;
            }
            s_->arrived.notify_one();
            return SendStatus::Ok;
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)), open_(true) {
            std::lock_guard lock(s_->m);
            ++s_->receivers;
        }
        Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)), open_(o.open_) { o.open_ = false; }
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            open_ = o.open_;
            o.open_ = false;
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Another consumer of the same queue.
        Receiver clone() const { return s_ ? Receiver(s_) : Receiver(); }

        // Gives up this receiver: once every receiver is closed the channel is closed for
        // senders. Values already queued stay readable through this object.
        void close() {
            if (!s_ || !open_) return;
            open_ = false;
            std::lock_guard lock(s_->m);
            --s_->receivers;
        }

        RecvStatus try_recv(T& out) {
            std::lock_guard lock(s_->m);
            return pop(out);
        }

        // Takes every queued value at once into `out`, which must be empty: the two rings swap,
        // so one lock covers a whole batch and `out`'s room goes back to the channel (no
        // allocation once both have their working size). Ok, Empty or Disconnected.
        RecvStatus try_recv_all(detail::Ring<T>& out) {
            std::lock_guard lock(s_->m);
            return take_all(out);
        }
        // try_recv_all when no other thread holds the lock now; Busy otherwise.
        RecvStatus try_recv_all_if_free(detail::Ring<T>& out) {
            std::unique_lock lock(s_->m, std::try_to_lock);
            if (!lock.owns_lock()) return RecvStatus::Busy;
            return take_all(out);
        }

        // Waits up to `timeout` for a value; Timeout when none came, Disconnected when every
        // sender is gone and nothing is queued.
        RecvStatus recv_timeout(T& out, std::chrono::nanoseconds timeout) {
            auto now = std::chrono::steady_clock::now();
            auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                                ? std::chrono::steady_clock::time_point::max()
                                : now + timeout;
            return recv_until(out, deadline);
        }

        // Waits without a limit: Ok, or Disconnected once every sender is gone and nothing is queued.
        RecvStatus recv(T& out) { return recv_until(out, std::chrono::steady_clock::time_point::max()); }

        RecvStatus recv_until(T& out, std::chrono::steady_clock::time_point deadline) {
            std::unique_lock lock(s_->m);
            ++s_->waiting;
            RecvStatus st = wait_locked(lock, out, deadline);
            --s_->waiting;
            return st;
        }

        // Counts its receiver as waiting from creation to destruction, across several
        // recv_timeout(out, timeout, registration) calls: a hand-over channel then keeps a value
        // for it while it is between two of them (e.g. checking for Ctrl-C). A value handed over
        // after the last call and not taken is discarded at destruction.
        class WaitRegistration {
        public:
            explicit WaitRegistration(Receiver& rx) : s_(rx.s_) {
                std::lock_guard lock(s_->m);
                ++s_->waiting;
            }
            WaitRegistration(const WaitRegistration&) = delete;
            WaitRegistration& operator=(const WaitRegistration&) = delete;
            ~WaitRegistration() {
                std::lock_guard lock(s_->m);
                --s_->waiting;
                if (s_->bounded && s_->capacity == 0)
                    while (s_->queue.size() > s_->waiting) s_->queue.pop_front();
            }

        private:
            std::shared_ptr<State> s_;
        };

        // recv_timeout while `registration` (made from this receiver) counts it as waiting.
        RecvStatus recv_timeout(T& out, std::chrono::nanoseconds timeout, const WaitRegistration&) {
            auto now = std::chrono::steady_clock::now();
            auto deadline = timeout >= std::chrono::steady_clock::time_point::max() - now
                                ? std::chrono::steady_clock::time_point::max()
                                : now + timeout;
            std::unique_lock lock(s_->m);
            return wait_locked(lock, out, deadline);
        }

        std::size_t size() const {
            std::lock_guard lock(s_->m);
            return s_->queue.size();
        }
        // size() when no other thread holds the lock now; nullopt otherwise.
        std::optional<std::size_t> size_if_free() const {
            std::unique_lock lock(s_->m, std::try_to_lock);
            if (!lock.owns_lock()) return std::nullopt;
            return s_->queue.size();
        }

        void hold_lock_for_test(std::chrono::nanoseconds d) { s_->hold_lock(d); }
        // Tests: what holds the lock for a while later on, also once this end is gone.
        std::function<void(std::chrono::nanoseconds)> lock_holder_for_test() const {
            return [s = s_](std::chrono::nanoseconds d) { s->hold_lock(d); };
        }

    private:
        // Waits (the caller counted as waiting) until a value is queued, every sender is gone or
        // `deadline` passes. A value handed over to a waiter is taken even when the wait timed
        // out meanwhile.
        RecvStatus wait_locked(std::unique_lock<std::mutex>& lock, T& out,
                               std::chrono::steady_clock::time_point deadline) {
            while (s_->queue.empty() && s_->senders > 0) {
                const std::uint32_t ticket = s_->arrived.ticket();
                lock.unlock();
                const bool moved = s_->arrived.wait_until(ticket, deadline);
                lock.lock();
                if (!moved) break;
            }
            if (!s_->queue.empty()) {
                out = std::move(s_->queue.front());
                s_->queue.pop_front();
                return RecvStatus::Ok;
            }
            return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
        }

        RecvStatus take_all(detail::Ring<T>& out) {
            if (!s_->takeable()) return s_->senders == 0 && s_->queue.empty() ? RecvStatus::Disconnected
                                                                               : RecvStatus::Empty;
            s_->queue.swap(out);
            return RecvStatus::Ok;
        }

        RecvStatus pop(T& out) {
            if (s_->takeable()) {
                out = std::move(s_->queue.front());
                s_->queue.pop_front();
                return RecvStatus::Ok;
            }
            return s_->senders == 0 && s_->queue.empty() ? RecvStatus::Disconnected : RecvStatus::Empty;
        }
        std::shared_ptr<State> s_;
        bool open_ = false;
    };

    // An unbounded channel.
    static std::pair<Sender, Receiver> make() { return make_state(false, 0); }
    // A channel that holds at most `capacity` values; 0 makes a hand-over channel.
    static std::pair<Sender, Receiver> make_bounded(std::size_t capacity) { return make_state(true, capacity); }

private:
    static std::pair<Sender, Receiver> make_state(bool bounded, std::size_t capacity) {
        auto s = std::make_shared<State>();
        s->bounded = bounded;
        s->capacity = capacity;
        Sender tx(s);
        return {std::move(tx), Receiver(s)};
    }
};

}  // namespace velmora
