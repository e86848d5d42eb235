// StreamClock: per stream of one receiver, decides which packets are fresh and maps a packet's
// controller clock to the host time it was received. The broker thread feeds it every decoded
// packet (accept); Python threads ask it for receive times (system_time_of) through channels.
//
// One controller tick is one microsecond. The controller clock is 32 bits and wraps; the clock
// keeps an accumulated offset so that offset + clock is a continuous controller time, learns the
// wrap size (modulus) and the ticks per index step, and remembers one entry per offset segment
// (at most 32) to map older packets. Packet indices are compared in serial-number arithmetic:
// an index less than 2^31 steps ahead (mod 2^32) is later, so the wrap 0xFFFFFFFF -> 0 is a step
// forward, not a step back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace velmora::hspo {

class StreamClock {
public:
    static constexpr std::uint32_t kStaleLimit = 16;  // the 16th backwards packet in a row resyncs
    static constexpr std::size_t kWindow = 32;

    // Whether the packet (index, clock) received at rx_us (us since the Unix epoch) is queued.
    // Cycle path: constant work, no allocation, no I/O.
    bool accept(std::uint32_t index, std::uint32_t clock, std::uint64_t rx_us);

    // The estimated receive time of a packet with these fields, in microseconds since the Unix
    // epoch; nothing before the first accepted packet or when the estimate leaves 0..2^64-1.
    std::optional<std::uint64_t> system_time_of(std::uint32_t index, std::uint32_t clock) const;

    // A copy of the learned state, for tests.
    struct Snapshot {
        std::uint64_t clock_offset = 0;
        std::uint32_t stale_count = 0;
        std::optional<std::uint64_t> modulus;
        std::optional<std::uint64_t> ticks_per_index;
        std::size_t window_len = 0;
    };
    Snapshot snapshot() const;

private:
    struct Last {
        std::uint32_t index;
        std::uint32_t clock;
        std::uint64_t rx_us;
    };
    struct Entry {
        std::uint32_t index;
        std::uint32_t clock;
        std::uint64_t clock_offset;
    };

    void push_entry(const Entry& e);
    const Entry& entry(std::size_t i) const { return ring_[(head_ + i) % (kWindow + 1)]; }  // 0 = oldest

    mutable std::mutex m_;
    std::optional<Last> last_;
    std::uint64_t clock_offset_ = 0;
    std::uint32_t stale_count_ = 0;
    std::optional<std::uint64_t> modulus_;
    std::optional<std::uint64_t> ticks_per_index_;
    std::optional<std::int64_t> rx_base_;
    // Ring of offset segments, oldest first, at most kWindow entries.
    Entry ring_[kWindow + 1]{};
    std::size_t head_ = 0;
    std::size_t len_ = 0;
};

// Serial-number order of packet indices: `i` is at or after `ref` when it lies less than 2^31
// steps ahead of it (mod 2^32).
inline bool index_at_or_after(std::uint32_t i, std::uint32_t ref) {
    return static_cast<std::uint32_t>(i - ref) < 0x80000000u;
}

}  // namespace velmora::hspo
