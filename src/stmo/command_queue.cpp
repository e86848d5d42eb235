// The I/O thread's queue of motion commands (command_queue.hpp).
#include "stmo/command_queue.hpp"

namespace velmora::stmo {

CommandQueue::Entry CommandQueue::take_front() {
    Entry e = std::move(entries_.front());
    entries_.pop_front();
    return e;
}

bool CommandQueue::next(proto::MotionCommandPacket& out, std::optional<StmoHandle>& handle, std::uint64_t arrival) {
    while (!entries_.empty()) {
        Entry& front = entries_.front();
        // A control-loop command waits for a later status, and everything behind it waits too.
        if (front.after_arrival && arrival <= *front.after_arrival) return false;
        if (auto* many = std::get_if<std::vector<proto::MotionCommandPacket>>(&front.commands)) {
            // Batches are stored reversed, so pop_back yields the next command. Inside a batch no
            // handle is returned.
            if (many->size() >= 2) {
                out = many->back();
                many->pop_back();
                handle.reset();
                return true;
            }
            // The last command of a batch takes the whole entry, so its handle travels with it.
            Entry e = take_front();
            auto& list = std::get<std::vector<proto::MotionCommandPacket>>(e.commands);
            if (list.size() == 1) {
                out = list.back();
                handle = std::move(e.handle);
                return true;
            }
            if (e.handle) e.handle->set();  // an empty batch is done at once
            continue;
        }
        Entry e = take_front();
        out = std::get<proto::MotionCommandPacket>(e.commands);
        handle = std::move(e.handle);
        return true;
    }
    return false;
}

}  // namespace velmora::stmo
