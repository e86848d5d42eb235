// The logger's part in the life of every I/O thread (io_threads.cpp), passed down to the thread
// kit (kit/thread_util.hpp), which knows no logger: each thread's lines go through a ring of its
// own and never wait, and a thread's failures are logged under "velmora::thread_util".
#pragma once

namespace velmora::log {

// Gives the thread kit the logger's hooks; once at module start-up, before any I/O thread starts.
void install_io_thread_hooks() noexcept;

}  // namespace velmora::log
