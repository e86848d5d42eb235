// The I/O thread's queue of motion commands (runner.cpp): batches and single commands in the
// order the driver handed them over, each batch with its completion handle, taken one command per
// controller status. Owned by the one I/O thread: no lock; it allocates only while it grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <variant>
#include <vector>

#include "kit/channel.hpp"
#include "stmo/proto/packets.hpp"
#include "stmo/stmo_handle.hpp"

namespace velmora::stmo {

// Motion commands of one message: one, or a batch stored last command first (the thread takes
// from the end, so the list's last element is sent first).
using MaybeMany = std::variant<proto::MotionCommandPacket, std::vector<proto::MotionCommandPacket>>;

class CommandQueue {
public:
    struct Entry {
        MaybeMany commands;
        std::optional<StmoHandle> handle;  // travels with the batch's final command
        // A control-loop command: the arrival number of the status it was computed from. It
        // answers only a status that arrived after that one (the entries behind it wait with it).
        std::optional<std::uint64_t> after_arrival;
    };

    bool empty() const { return entries_.empty(); }
    void push_back(Entry&& e) { entries_.push_back(std::move(e)); }
    // A command whose send failed goes back to the front, to answer the next status.
    void push_front(Entry&& e) { entries_.push_front(std::move(e)); }

    // The next command for the status of arrival number `arrival`, with the handle of the batch
    // it ends (none inside a batch); false when the queue is empty or its front is a control-loop
    // command computed from that status or a later one. An empty batch met on the way is done
    // (its handle set). Cycle path.
    bool next(proto::MotionCommandPacket& out, std::optional<StmoHandle>& handle, std::uint64_t arrival);

    // Drops every entry, ending each handle with end(handle); returns how many commands were
    // dropped. On the I/O thread, for a rare event: it frees the batches' lists.
    template <typename End>
    std::size_t drop_all(End&& end) {
        std::size_t commands = 0;
        while (!entries_.empty()) {
            Entry e = take_front();
            commands += std::visit(
                [](const auto& c) -> std::size_t {
                    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, proto::MotionCommandPacket>) return 1;
                    else return c.size();
                },
                e.commands);
            if (e.handle) end(*e.handle);
        }
        return commands;
    }

private:
    Entry take_front();
    RingQueue<Entry> entries_;
};

}  // namespace velmora::stmo
