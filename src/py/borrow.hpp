// The per-object borrow flag: a conflicting access to one object from two threads fails at once.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <atomic>

namespace velmora::py {

namespace nb = nanobind;

// Borrow flag: a conflicting access to one object from two threads fails at once.

class BorrowFlag {
public:
    class Shared {
    public:
        explicit Shared(BorrowFlag& f);
        ~Shared();
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
    private:
        BorrowFlag& f_;
    };
    class Exclusive {
    public:
        explicit Exclusive(BorrowFlag& f);
        ~Exclusive();
        Exclusive(const Exclusive&) = delete;
        Exclusive& operator=(const Exclusive&) = delete;
    private:
        BorrowFlag& f_;
    };
    // RuntimeError "Already mutably borrowed" when held exclusively.
    Shared borrow() { return Shared(*this); }
    // RuntimeError "Already borrowed" when held in any way.
    Exclusive borrow_mut() { return Exclusive(*this); }

private:
    std::atomic<int> state_{0};  // -1 exclusive, n > 0 shared
};

}  // namespace velmora::py
