#include "kit/fd.hpp"

#include <fcntl.h>
#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace velmora::net {

namespace {

// The descriptors open in this process that Fd made. Its lock is held from before a descriptor
// is made or closed until it is listed or unlisted, and by the fork itself (pthread_atfork), so a
// child's copy of the list names exactly the descriptors it holds. Never destroyed: a descriptor
// may be closed after static destructors ran.
struct Open {
    std::mutex m;
    std::vector<int> fds;
};
Open* const g_open = new Open;

void lock_for_fork() { g_open->m.lock(); }
void unlock_in_parent() { g_open->m.unlock(); }
// The child's only thread, right after the fork: close() alone, nothing that allocates.
void close_in_child() {
    for (int fd : g_open->fds) (void)::close(fd);
    g_open->fds.clear();
    g_open->m.unlock();
}

// Registered as the module is loaded, before it opens anything.
[[maybe_unused]] const int g_registered = pthread_atfork(&lock_for_fork, &unlock_in_parent, &close_in_child);

}  // namespace

int Fd::adopt(int (*make)(void*), void* arg) noexcept {
    std::lock_guard lock(g_open->m);
    int fd = make(arg);
    if (fd < 0) return -1;
    if (fd <= STDERR_FILENO) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        const int err = errno;
        (void)::close(fd);
        if (moved < 0) {
            errno = err;
            return -1;
        }
        fd = moved;
    }
    try {
        g_open->fds.push_back(fd);
    } catch (const std::bad_alloc&) {
        (void)::close(fd);
        errno = ENOMEM;
        return -1;
    }
    return fd;
}

void Fd::reset() noexcept {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    if (birth_.inherited()) return;  // closed at the fork; the number may be someone else's now
    std::lock_guard lock(g_open->m);
    (void)::close(fd);
    auto& fds = g_open->fds;
    if (auto it = std::find(fds.begin(), fds.end(), fd); it != fds.end()) {
        *it = fds.back();
        fds.pop_back();
    }
}

}  // namespace velmora::net
