// The threads of velmora's own (the logger's writer and the I/O threads), by kernel thread id, so
// that the end of a process can tell them from the program's threads. Lock-free and without
// allocation; a thread enters itself as its first act and leaves as its last.
#pragma once

#include <sys/types.h>

namespace velmora::own_threads {

// The calling thread is one of velmora's, until it leaves. With every slot taken it is not
// entered, and counts as a program thread.
void enter() noexcept;
void leave() noexcept;

// True when a thread of velmora's has that kernel thread id now.
bool is_own(pid_t tid) noexcept;

}  // namespace velmora::own_threads
