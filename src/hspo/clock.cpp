// StreamClock (clock.hpp): acceptance of fresh packets and the clock-to-receive-time mapping.
#include "hspo/clock.hpp"

#include <limits>

namespace velmora::hspo {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturating add: any sum past 2^64-1 becomes 2^64-1 instead of wrapping, so an enormous jump only
// pins the offset at the top.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

// Saturating multiply for ticks_per_index times an index step; the a != 0 test keeps the division
// from being by zero.
std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kU64Max / a) return kU64Max;
    return a * b;
}

// Host time since `then`, clamped to 0 when the receive clock went backwards.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now < then ? 0 : now - then; }

}  // namespace

// The ring has kWindow + 1 slots so the new entry can be written first; when that makes 33
// entries, moving head_ drops the oldest.
void StreamClock::push_entry(const Entry& e) {
    ring_[(head_ + len_) % (kWindow + 1)] = e;
    if (++len_ > kWindow) {
        head_ = (head_ + 1) % (kWindow + 1);
        --len_;
    }
}

bool StreamClock::accept(std::uint32_t i, std::uint32_t c, std::uint64_t r) {
    std::lock_guard lock(m_);
    if (last_) {
        const Last L = *last_;
        // Index behind the last accepted one: such packets are rejected until 16 of them arrive in
        // a row.
        if (!index_at_or_after(i, L.index)) {
            if (++stale_count_ < kStaleLimit) return false;
            // The sender started again: continue the controller time from the last packet.
            std::uint64_t e = elapsed(r, L.rx_us);
            std::uint64_t sum = e + clock_offset_ + L.clock;  // wrapping
            clock_offset_ = sum < c ? 0 : sum - c;
            head_ = len_ = 0;
            ticks_per_index_.reset();
        } else {
            std::uint32_t d = i - L.index;  // steps forward, mod 2^32
            if (c >= L.clock) {
                // Clock rose: learn the ticks per index step. For example, index +2 with clock
                // +8000 gives 4000.
                if (d != 0 && c > L.clock) ticks_per_index_ = (c - L.clock) / d;
            } else {
                // Clock fell: this counts as a wrap when the last clock was in the top quarter of
                // the range and the new one is in the bottom quarter. The range is 2^32 until a
                // modulus is learned.
                std::uint64_t q = 0x40000000u, t = 0xC0000000u;
                if (modulus_) {
                    q = *modulus_ >> 2;
                    t = *modulus_ - q;
                }
                bool wrapped = L.clock > t && c < q;
                if (d != 0 || wrapped) {
                    std::uint64_t expected = ticks_per_index_ ? sat_mul(*ticks_per_index_, d) : 0;
                    std::uint64_t e = elapsed(r, L.rx_us);
                    // Controller time advances by the larger of the expected and the elapsed
                    // ticks. Example: last clock 0xFFFFF000, c = 0, 4096 ticks per index, one
                    // step: jump = 4096 + 4294963200 = 2^32, which becomes the modulus. The
                    // smallest jump seen is the one kept.
                    std::uint64_t jump = sat_add(std::max(expected, e), std::uint64_t{L.clock} - c);
                    clock_offset_ = sat_add(clock_offset_, jump);
                    if (!modulus_ || jump < *modulus_) modulus_ = jump;
                }
            }
        }
    }
    // Any accepted packet ends a run of stale ones.
    stale_count_ = 0;
    // One entry per offset segment: an entry is added only when the offset has changed.
    if (len_ == 0 || entry(len_ - 1).clock_offset != clock_offset_) push_entry({i, c, clock_offset_});
    last_ = Last{i, c, r};
    // Host receive time minus continuous controller time for the latest packet; system_time_of
    // adds this back.
    rx_base_ = static_cast<std::int64_t>(r - (clock_offset_ + c));
    return true;
}

std::optional<std::uint64_t> StreamClock::system_time_of(std::uint32_t i, std::uint32_t c) const {
    std::lock_guard lock(m_);
    if (!rx_base_ || len_ == 0) return std::nullopt;
    std::optional<std::uint64_t> offset;
    const Entry& newest = entry(len_ - 1);
    // Fast path: the packet lies in the newest segment, between that segment's first clock and the
    // last accepted clock.
    if (index_at_or_after(i, newest.index) && newest.clock <= c && c <= last_->clock) {
        offset = newest.clock_offset;
    } else {
        // Otherwise older entries are searched, newest first, for the first whose segment could
        // contain the packet.
        for (std::size_t k = len_ - 1; k-- > 0;) {
            const Entry& e = entry(k);
            if (index_at_or_after(i, e.index) && e.clock <= c) {
                offset = e.clock_offset;
                break;
            }
        }
    }
    if (!offset) {
        // Older than the whole window: assume one modulus (2^32 while unknown) before the oldest
        // segment, floored at 0.
        std::uint64_t m = modulus_.value_or(std::uint64_t{1} << 32);
        std::uint64_t oldest = entry(0).clock_offset;
        offset = oldest < m ? 0 : oldest - m;
    }
    // u = offset + clock + rx_base, in 128 bits; outside 0..2^64-1 there is no answer.
    __int128 u = static_cast<__int128>(*offset) + c + static_cast<__int128>(*rx_base_);
    if (u < 0 || u > static_cast<__int128>(kU64Max)) return std::nullopt;
    return static_cast<std::uint64_t>(u);
}

StreamClock::Snapshot StreamClock::snapshot() const {
    std::lock_guard lock(m_);
    return {clock_offset_, stale_count_, modulus_, ticks_per_index_, len_};
}

}  // namespace velmora::hspo
