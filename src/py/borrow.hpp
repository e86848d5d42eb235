// The per-object borrow flag: a conflicting access to one object from two threads fails at once.
//
// Every call on an object passes its flag, so the flag also tells a forked child's calls on an
// object of the parent's apart. An object is the parent's in a child when, at the fork, it held
// something of the parent process (bind(): a connection, with its thread and socket) or a call
// of the parent's was inside it (its flag was taken; that thread is not in the child, so its
// borrow would never be given back, and the object's state is as that call left it). Such an
// object refuses every borrow with RuntimeError, naming its owner (fork::inherited_text); the
// `_even_inherited` borrows let is_connected answer false and disconnect let go of it, after
// which the object is the child's own. What the parent's threads held of the flag itself is
// forgotten in the child at its first borrow there.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "py/vpy.hpp"

namespace velmora::py {

namespace nb = nanobind;

// How an object of the parent's names itself in a forked child: fork::inherited_text(what,
// advice).
struct ForkedOwner {
    std::string_view what;
    std::string_view advice;
};

class BorrowFlag {
public:
    class Shared {
    public:
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        // The object is the parent's (only an _even_inherited borrow returns such a guard).
        bool inherited() const { return inherited_; }

    private:
        friend class BorrowFlag;
        Shared(BorrowFlag& f, bool inherited, std::uint32_t generation)
            : f_(f), inherited_(inherited), generation_(generation) {}
        BorrowFlag& f_;
        bool inherited_;
        std::uint32_t generation_;  // of the process that took it
    };
    class Exclusive {
    public:
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
        bool inherited() const { return inherited_; }

    private:
        friend class BorrowFlag;
        Exclusive(BorrowFlag& f, bool inherited, std::uint32_t generation)
            : f_(f), inherited_(inherited), generation_(generation) {}
        BorrowFlag& f_;
        bool inherited_;
        std::uint32_t generation_;  // of the process that took it
    };

    // A value object's flag: plain data, never the parent's. Explicit, so that a `{}` in an
    // aggregate's initializer cannot stand in for an owner's flag.
    explicit BorrowFlag() = default;
    // An object that holds, or waits on, what belongs to one process.
    explicit BorrowFlag(const ForkedOwner& owner) : owner_(&owner) {}
    BorrowFlag(const BorrowFlag&) = delete;
    BorrowFlag& operator=(const BorrowFlag&) = delete;

    // RuntimeError "Already mutably borrowed" when held exclusively; the owner's parent-process
    // error for an object of the parent's.
    Shared borrow();
    // RuntimeError "Already borrowed" when held in any way; the same parent-process error.
    Exclusive borrow_mut();
    // The same borrows, also of an object of the parent's (the guard tells).
    Shared borrow_even_inherited();
    Exclusive borrow_mut_even_inherited();

    // The object now holds something of this process / holds nothing of any process (after it
    // disconnected, or let go of the parent's).
    void bind();
    void unbind();
    // For a call that may leave a connection behind (connect): when the scope ends, whether the
    // call returned or raised, the flag is bound exactly when holds() says the object holds one.
    // A connect that failed before it made anything leaves the object as free as a new one.
    template <typename Holds>
    class BindAfter {
    public:
        BindAfter(BorrowFlag& f, Holds holds) : f_(f), holds_(std::move(holds)) {}
        ~BindAfter() {
            if (holds_()) f_.bind();
            else f_.unbind();
        }
        BindAfter(const BindAfter&) = delete;
        BindAfter& operator=(const BindAfter&) = delete;

    private:
        BorrowFlag& f_;
        Holds holds_;
    };
    template <typename Holds>
    BindAfter<Holds> bind_after(Holds holds) {
        return BindAfter<Holds>(*this, std::move(holds));
    }
    // True in a forked child for an object of the parent's.
    bool inherited();
    // The parent-process error text of this object.
    std::string inherited_text() const;

private:
    // The fork generation and the borrow state (-1 exclusive, n > 0 shared) in one word: the
    // state is valid only in the process of that generation.
    static std::uint64_t pack(std::uint32_t generation, std::int32_t state) {
        return (std::uint64_t{generation} << 32) | static_cast<std::uint32_t>(state);
    }
    static std::int32_t state_of(std::uint64_t word) { return static_cast<std::int32_t>(word & 0xFFFFFFFFu); }
    static std::uint32_t generation_of(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
    // The current word; at the first borrow in a forked child, the parent's borrows forgotten
    // (a borrow held at the fork makes the object the parent's).
    std::uint64_t current();
    bool take_shared();     // false when held exclusively
    bool take_exclusive();  // false when held
    [[noreturn]] void raise_inherited() const;

    std::atomic<std::uint64_t> word_{pack(initial_generation(), 0)};
    // 1 + the generation of the process that the object's state belongs to; 0: none.
    std::atomic<std::uint32_t> bound_{0};
    const ForkedOwner* owner_ = nullptr;

    static std::uint32_t initial_generation();
};

}  // namespace velmora::py
