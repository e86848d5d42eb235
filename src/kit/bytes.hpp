// The one bounds-checked byte cursor of the module: fixed-width integers and IEEE floats read
// from, or written into, a caller-owned buffer in the byte order the protocol fixes (HSPO and
// Stream Motion big-endian, SNPX little-endian). A read or write past the end does not touch
// memory: it yields zero, marks the cursor failed, and every later access fails too, so a
// decoder reads all its fields and checks `ok()` once. Safe on the cycle path: no allocation.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace velmora::bytes {

enum class Order { Big, Little };

namespace detail {
template <typename T>
using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
             std::conditional_t<sizeof(T) == 2, std::uint16_t,
             std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;

template <typename T>
inline constexpr bool kWireScalar =
    (std::is_integral_v<T> || std::is_floating_point_v<T>) && !std::is_same_v<T, bool> &&
    (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
}  // namespace detail

template <Order O>
class Reader {
public:
    Reader(const void* data, std::size_t size) : p_(static_cast<const std::uint8_t*>(data)), size_(size) {}

    std::size_t offset() const { return pos_; }
    std::size_t size() const { return size_; }
    std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }
    bool ok() const { return ok_; }

    // The next value of type T in the cursor's byte order; 0 (and failed) past the end.
    template <typename T>
    T get() {
        static_assert(detail::kWireScalar<T>);
        using U = detail::Bits<T>;
        if (!take(sizeof(T))) return T{};
        U u = 0;
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            std::size_t shift = (O == Order::Big ? sizeof(T) - 1 - k : k) * 8;
            u = static_cast<U>(u | (static_cast<U>(p_[pos_ - sizeof(T) + k]) << shift));
        }
        return std::bit_cast<T>(u);
    }
    template <typename T>
    Reader& read(T& out) {
        out = get<T>();
        return *this;
    }
    template <typename T, std::size_t N>
    Reader& read(std::array<T, N>& out) {
        for (auto& v : out) v = get<T>();
        return *this;
    }
    // Copies n raw bytes.
    bool read_bytes(void* out, std::size_t n) {
        if (!take(n)) return false;
        if (n != 0) std::memcpy(out, p_ + pos_ - n, n);  // out may be null for n == 0
        return true;
    }
    bool skip(std::size_t n) { return take(n); }
    // Moves to an absolute offset (at most the size).
    bool seek(std::size_t offset) {
        if (!ok_ || offset > size_) return ok_ = false;
        pos_ = offset;
        return true;
    }

private:
    bool take(std::size_t n) {
        if (!ok_ || n > size_ - pos_) return ok_ = false;
        pos_ += n;
        return true;
    }
    const std::uint8_t* p_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

template <Order O>
class Writer {
public:
    Writer(void* data, std::size_t size) : p_(static_cast<std::uint8_t*>(data)), size_(size) {}

    std::size_t offset() const { return pos_; }
    bool ok() const { return ok_; }

    template <typename T>
    Writer& put(T value) {
        static_assert(detail::kWireScalar<T>);
        using U = detail::Bits<T>;
        if (!ok_ || sizeof(T) > size_ - pos_) {
            ok_ = false;
            return *this;
        }
        U u = std::bit_cast<U>(value);
        for (std::size_t k = 0; k < sizeof(T); ++k) {
            std::size_t shift = (O == Order::Big ? sizeof(T) - 1 - k : k) * 8;
            p_[pos_ + k] = static_cast<std::uint8_t>(u >> shift);
        }
        pos_ += sizeof(T);
        return *this;
    }
    template <typename T, std::size_t N>
    Writer& put(const std::array<T, N>& values) {
        for (const auto& v : values) put(v);
        return *this;
    }
    Writer& put_bytes(const void* data, std::size_t n) {
        if (!ok_ || n > size_ - pos_) {
            ok_ = false;
            return *this;
        }
        if (n != 0) std::memcpy(p_ + pos_, data, n);  // data may be null for n == 0
        pos_ += n;
        return *this;
    }

private:
    std::uint8_t* p_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

using BigReader = Reader<Order::Big>;
using LittleReader = Reader<Order::Little>;
using BigWriter = Writer<Order::Big>;
using LittleWriter = Writer<Order::Little>;

}  // namespace velmora::bytes
