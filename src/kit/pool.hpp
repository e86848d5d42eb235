// A pool of fixed-size blocks for objects that every request makes and drops (response slots,
// kit/slot.hpp): taken on a Python thread, often let go of on an I/O thread, at any rate. Taking
// and giving back take no lock (a list of free blocks changed by compare-and-swap), so an I/O
// thread that drops the last reference never waits for another thread, and a forked child finds
// the pool as consistent as at any other moment.
//
// Blocks come in chunks of kChunkBlocks, allocated when no block is free and kept for the life of
// the process: the pool holds as many blocks as were ever taken at once. One pool per block size
// and alignment, made at its first use and never destroyed (threads may give blocks back while the
// process exits). PoolAllocator puts std::allocate_shared's object and counts in one block.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace velmora {

// Blocks in the chunks of every pool of the process, taken or free (tests, benchmarks).
inline std::atomic<std::size_t>& pooled_blocks_count() {
    static std::atomic<std::size_t> count{0};
    return count;
}
inline std::size_t pooled_blocks() { return pooled_blocks_count().load(std::memory_order_relaxed); }

template <std::size_t Size, std::size_t Align>
class BlockPool {
public:
    static constexpr std::uint32_t kChunkBlocks = 256;
    static constexpr std::uint32_t kMaxChunks = 16384;  // 4M blocks at once

    static BlockPool& instance() {
        static BlockPool* pool = new BlockPool();  // never destroyed: blocks come back until the end
        return *pool;
    }

    // A free block; a new chunk when none is free (std::bad_alloc past kMaxChunks chunks).
    void* take() {
        std::uint64_t head = head_.load(std::memory_order_acquire);
        while (true) {
            const std::uint32_t index = index_of(head);
            if (index == kNone) {
                grow();
                head = head_.load(std::memory_order_acquire);
                continue;
            }
            // A block taken by another thread meanwhile changes the tag: the exchange fails.
            const std::uint32_t next = link(index).load(std::memory_order_relaxed);
            if (head_.compare_exchange_weak(head, pack(tag_of(head) + 1, next), std::memory_order_acquire,
                                            std::memory_order_acquire))
                return block(index);
        }
    }

    // Gives a block that take() returned back to the pool.
    void give(void* p) noexcept {
        const std::uint32_t index = index_at(p);
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        do {
            link(index).store(index_of(head), std::memory_order_relaxed);
        } while (!head_.compare_exchange_weak(head, pack(tag_of(head) + 1, index), std::memory_order_release,
                                              std::memory_order_relaxed));
    }

private:
    static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
    // Each block is preceded by its index, written once as its chunk is made: give() reads it.
    static constexpr std::size_t kAlign = Align < alignof(std::uint32_t) ? alignof(std::uint32_t) : Align;
    static constexpr std::size_t kHeader = kAlign;
    static constexpr std::size_t kStride = kHeader + (Size + kAlign - 1) / kAlign * kAlign;

    struct Chunk {
        alignas(kAlign) std::byte blocks[kStride * kChunkBlocks];
        std::atomic<std::uint32_t> next[kChunkBlocks];  // the free list's links, beside the blocks
    };

    BlockPool() {
        for (auto& c : chunks_) c.store(nullptr, std::memory_order_relaxed);
    }

    // The head of the free list: a tag that every change moves, and the first free block's index.
    static std::uint64_t pack(std::uint32_t tag, std::uint32_t index) { return std::uint64_t{tag} << 32 | index; }
    static std::uint32_t tag_of(std::uint64_t head) { return static_cast<std::uint32_t>(head >> 32); }
    static std::uint32_t index_of(std::uint64_t head) { return static_cast<std::uint32_t>(head); }

    Chunk* chunk(std::uint32_t index) const { return chunks_[index / kChunkBlocks].load(std::memory_order_acquire); }
    std::atomic<std::uint32_t>& link(std::uint32_t index) const { return chunk(index)->next[index % kChunkBlocks]; }
    void* block(std::uint32_t index) const {
        return chunk(index)->blocks + std::size_t{index % kChunkBlocks} * kStride + kHeader;
    }
    static std::uint32_t index_at(void* p) {
        std::uint32_t index;
        std::memcpy(&index, static_cast<const std::byte*>(p) - kHeader, sizeof index);
        return index;
    }

    // A new chunk, its blocks put on the free list in one exchange.
    void grow() {
        const std::uint32_t c = chunk_count_.load(std::memory_order_relaxed);
        if (c >= kMaxChunks) throw std::bad_alloc();
        auto* fresh = new Chunk;
        std::uint32_t slot = chunk_count_.fetch_add(1, std::memory_order_acq_rel);
        if (slot >= kMaxChunks) {
            delete fresh;
            throw std::bad_alloc();
        }
        chunks_[slot].store(fresh, std::memory_order_release);
        pooled_blocks_count().fetch_add(kChunkBlocks, std::memory_order_relaxed);
        const std::uint32_t first = slot * kChunkBlocks;
        for (std::uint32_t k = 0; k < kChunkBlocks; ++k) {
            const std::uint32_t index = first + k;
            std::memcpy(fresh->blocks + std::size_t{k} * kStride, &index, sizeof index);
            if (k + 1 < kChunkBlocks) fresh->next[k].store(index + 1, std::memory_order_relaxed);
        }
        std::uint64_t head = head_.load(std::memory_order_relaxed);
        do {
            fresh->next[kChunkBlocks - 1].store(index_of(head), std::memory_order_relaxed);
        } while (!head_.compare_exchange_weak(head, pack(tag_of(head) + 1, first), std::memory_order_release,
                                              std::memory_order_relaxed));
    }

    std::atomic<std::uint64_t> head_{pack(0, kNone)};
    std::atomic<std::uint32_t> chunk_count_{0};
    std::atomic<Chunk*> chunks_[kMaxChunks];
};

// An allocator for one object at a time from the BlockPool of its size.
template <typename T>
struct PoolAllocator {
    using value_type = T;

    PoolAllocator() = default;
    template <typename U>
    PoolAllocator(const PoolAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n != 1) return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{alignof(T)}));
        return static_cast<T*>(BlockPool<sizeof(T), alignof(T)>::instance().take());
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (n != 1) return ::operator delete(p, std::align_val_t{alignof(T)});
        BlockPool<sizeof(T), alignof(T)>::instance().give(p);
    }

    template <typename U>
    bool operator==(const PoolAllocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace velmora
