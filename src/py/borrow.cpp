#include "py/borrow.hpp"

#include "py/errors.hpp"

namespace velmora::py {

BorrowFlag::Shared::Shared(BorrowFlag& f) : f_(f) {
    int cur = f_.state_.load();
    while (true) {
        if (cur < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        if (f_.state_.compare_exchange_weak(cur, cur + 1)) break;
    }
}
BorrowFlag::Shared::~Shared() { f_.state_.fetch_sub(1); }

BorrowFlag::Exclusive::Exclusive(BorrowFlag& f) : f_(f) {
    int expected = 0;
    if (!f_.state_.compare_exchange_strong(expected, -1)) raise(PyExc_RuntimeError, "Already borrowed");
}
BorrowFlag::Exclusive::~Exclusive() { f_.state_.store(0); }

}  // namespace velmora::py
