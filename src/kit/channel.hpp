// Unbounded multi-producer channel with closed detection, and a bounded variant.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora {

inline constexpr const char* kSendClosed = "sending on a closed channel";
inline constexpr const char* kRecvClosed = "receiving on a closed channel";

enum class RecvStatus { Ok, Empty, Timeout, Disconnected };
enum class SendStatus { Ok, Full, Disconnected };

template <typename T>
class Channel {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::deque<T> queue;
        std::size_t capacity = 0;  // 0: unbounded
        std::size_t senders = 0;
        bool receiver_alive = true;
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
            s_->cv.notify_all();
            s_.reset();
        }
        bool valid() const { return static_cast<bool>(s_); }

        // Queues at the back; Disconnected when the receiver is gone, Full on a bounded channel
        // at capacity (the value is then left in `value`).
        SendStatus send(T&& value) { return push(std::move(value), false); }
        SendStatus send_front(T&& value) { return push(std::move(value), true); }

    private:
        SendStatus push(T&& value, bool front) {
            if (!s_) return SendStatus::Disconnected;
            {
                std::lock_guard lock(s_->m);
                if (!s_->receiver_alive) return SendStatus::Disconnected;
                if (s_->capacity != 0 && s_->queue.size() >= s_->capacity) return SendStatus::Full;
                if (front) s_->queue.push_front(std::move(value));
                else s_->queue.push_back(std::move(value));
            }
            s_->cv.notify_one();
            return SendStatus::Ok;
        }
        std::shared_ptr<State> s_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            s_ = std::move(o.s_);
            return *this;
        }
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver() { close(); }

        // Marks the channel closed for senders; queued values stay readable.
        void close() {
            if (!s_) return;
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
        }

        RecvStatus try_recv(T& out) {
            std::lock_guard lock(s_->m);
            return pop(out);
        }

        RecvStatus recv_timeout(T& out, std::chrono::nanoseconds timeout) {
            std::unique_lock lock(s_->m);
            auto deadline = std::chrono::steady_clock::now() + timeout;
            while (s_->queue.empty() && s_->senders > 0) {
                if (s_->cv.wait_until(lock, deadline) == std::cv_status::timeout) break;
            }
            RecvStatus st = pop(out);
            return st == RecvStatus::Empty ? RecvStatus::Timeout : st;
        }

        std::size_t size() const {
            std::lock_guard lock(s_->m);
            return s_->queue.size();
        }

    private:
        RecvStatus pop(T& out) {
            if (!s_->queue.empty()) {
                out = std::move(s_->queue.front());
                s_->queue.pop_front();
                return RecvStatus::Ok;
            }
            return s_->senders == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
        }
        std::shared_ptr<State> s_;
    };

    // An unbounded channel (capacity 0) or one that holds at most `capacity` values.
    static std::pair<Sender, Receiver> make(std::size_t capacity = 0) {
        auto s = std::make_shared<State>();
        s->capacity = capacity;
        Sender tx(s);
        return {std::move(tx), Receiver(s)};
    }
};

}  // namespace velmora
