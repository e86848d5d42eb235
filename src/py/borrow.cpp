/*
 * Implements the borrow flag on one atomic word that packs the fork generation with the borrow
 * state. Every operation goes through current(). When a forked child first touches the flag,
 * current() notes whether a borrow was held at the fork, and if so binds the object to the old
 * generation. It then resets the state to free. Borrows take the state and then check inherited().
 * Guards give a borrow back only in the generation that took it.
 */
#include "py/borrow.hpp"

#include "kit/fork.hpp"
#include "py/errors.hpp"

namespace velmora::py {

std::uint32_t BorrowFlag::initial_generation() { return fork::generation(); }

std::uint64_t BorrowFlag::current() {
    const std::uint32_t generation = fork::generation();
    std::uint64_t w = word_.load();
    // The loop repeats because compare_exchange_weak may fail spuriously or lose a race; on
    // failure w is reloaded.
    while (generation_of(w) != generation) {
        if (state_of(w) != 0 && owner_ != nullptr) {
            // A call of the parent's was inside: the object is as that call left it.
            std::uint32_t none = 0;
            // This takes effect only if nothing is bound yet, so an object already bound keeps its
            // earlier generation. Example: parent generation 3, child generation 4. bound_ becomes
            // 4, and inherited() sees 4 - 1 = 3, which differs from 4.
            bound_.compare_exchange_strong(none, generation_of(w) + 1);
        }
        if (word_.compare_exchange_weak(w, pack(generation, 0))) return pack(generation, 0);
    }
    return w;
}

bool BorrowFlag::inherited() {
    current();
    const std::uint32_t bound = bound_.load();
    // bound_ 0 means the object holds nothing of any process.
    return bound != 0 && bound - 1 != fork::generation();
}

void BorrowFlag::bind() {
    current();
    bound_.store(fork::generation() + 1);
}

void BorrowFlag::unbind() {
    current();
    bound_.store(0);
}

std::string BorrowFlag::inherited_text() const {
    if (owner_ == nullptr) return fork::inherited_text("This object", {});
    return fork::inherited_text(owner_->what, owner_->advice);
}

void BorrowFlag::raise_inherited() const { raise(PyExc_RuntimeError, inherited_text()); }

bool BorrowFlag::take_shared() {
    std::uint64_t w = current();
    while (true) {
        const std::int32_t state = state_of(w);
        if (state < 0) return false;
        // A shared borrow adds one to the count; on failure w is refreshed and the state is
        // checked again.
        if (word_.compare_exchange_weak(w, pack(generation_of(w), state + 1))) return true;
    }
}

bool BorrowFlag::take_exclusive() {
    std::uint64_t w = current();
    // Succeeds only from the free state 0, setting it to -1.
    return state_of(w) == 0 && word_.compare_exchange_strong(w, pack(generation_of(w), -1));
}

BorrowFlag::Exclusive BorrowFlag::borrow_mut_even_inherited() {
    if (!take_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
    // Lets the caller act on an object of the parent's; the guard records whether it is one.
    return Exclusive(*this, inherited(), fork::generation());
}

BorrowFlag::Shared BorrowFlag::borrow() {
    if (!take_shared()) raise(PyExc_RuntimeError, "Already mutably borrowed");
    if (inherited()) {
        // No guard exists yet to give back the count just taken, so it is returned here before
        // raising.
        word_.fetch_sub(1);
        raise_inherited();
    }
    return Shared(*this, fork::generation());
}

BorrowFlag::Exclusive BorrowFlag::borrow_mut() {
    if (!take_exclusive()) raise(PyExc_RuntimeError, "Already borrowed");
    if (inherited()) {
        // Stores free directly, since the exclusive state -1 cannot be decremented back to 0.
        word_.store(pack(fork::generation(), 0));
        raise_inherited();
    }
    return Exclusive(*this, false, fork::generation());
}

// A guard taken before this process was forked (by a call that forked it) gives nothing back:
// its borrow was the parent's, forgotten here at the first borrow.
BorrowFlag::Shared::~Shared() {
    // A guard from another generation leaves the word alone: current() already reset it in this
    // process.
    if (fork::generation() == generation_) f_.word_.fetch_sub(1);
}

BorrowFlag::Exclusive::~Exclusive() {
    if (fork::generation() == generation_) f_.word_.store(pack(generation_, 0));
}

}  // namespace velmora::py
