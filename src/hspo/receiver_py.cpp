// HspoReceiver and HspoChannel: a robot's registration with the broker and the three channels
// through which Python takes its packets. Blocking waits release the interpreter in short slices
// and answer Ctrl-C; the broker thread never touches Python.
#include "hspo/receiver_py.hpp"

#include <nanobind/stl/string.h>

#include "hspo/packets_py.hpp"
#include "hspo/receiver.hpp"
#include "kit/fork.hpp"
#include "kit/time_util.hpp"
#include "py/blocking.hpp"
#include "py/property_types.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"

namespace velmora::hspo::py {

namespace {

// A receiver or channel of the parent process (this one was forked since) is let go, never
// destroyed, and refuses every call.
struct PyHspoReceiver {
    explicit PyHspoReceiver(Receiver r) : core(std::move(r)) {}
    PyHspoReceiver(PyHspoReceiver&&) = default;
    // A core made in a fork parent is handed to fork::abandon rather than destroyed here, since
    // the parent's broker may hold its locks.
    ~PyHspoReceiver() {
        if (core.inherited()) fork::abandon(std::move(core));
    }
    Receiver core;
};

struct PyHspoChannel {
    explicit PyHspoChannel(StreamReader r) : reader(std::move(r)) {}
    PyHspoChannel(PyHspoChannel&&) = default;
    // Same rule for a channel's reader: an inherited one is abandoned, never destroyed in this
    // process.
    ~PyHspoChannel() {
        if (reader.birth.inherited()) fork::abandon(std::move(reader));
    }
    StreamReader reader;
};

// The RuntimeError text names the object and tells the user to set up a broker and receiver in
// this process instead.
[[noreturn]] void raise_inherited(const char* what) {
    vpy::raise(PyExc_RuntimeError, fork::inherited_text(what, "initialize a broker and make a receiver in this process"));
}

// The receiver (or channel) itself; RuntimeError for one inherited from a fork parent.
const Receiver& refuse_if_inherited(const PyHspoReceiver& r) {
    if (r.core.inherited()) raise_inherited("This HspoReceiver");
    return r.core;
}

StreamReader& refuse_if_inherited(PyHspoChannel& ch) {
    if (ch.reader.birth.inherited()) raise_inherited("This HspoChannel");
    return ch.reader;
}

// Indexed by stream kind (0 TCP, 1 joint, 2 variables), matching the Packet variant's
// alternatives; used only in the not-an-instance error.
constexpr const char* kPacketClassNames[] = {"TcpCartesianPositionPacket", "JointAnglesPacket", "VariablesPacket"};

constexpr const char* kReceiverDoc =
    "HspoReceiver(ip_of_interest, packet_buffer_size=128, connection_timeout_secs=0.016)\n--\n\n"
    "Receives HSPO (High Speed Position Output) packets from a specific FANUC controller.\n\n"
    "Created via [`initialize_broker`] followed by `try_new`. Packets are buffered internally\n"
    "and can be consumed via the [`tcp`](Self::tcp), [`joint`](Self::joint), and [`var`](Self::var) channels.";

// Each property access clones a new reader, so two channels of one stream compete for its packets
// instead of each seeing every packet.
nb::object channel_of(const PyHspoReceiver& r, std::size_t kind) {
    return nb::cast(PyHspoChannel{refuse_if_inherited(r).reader(kind)});
}

nb::object wait_for(PyHspoChannel& ch, nb::handle timeout_secs) {
    refuse_if_inherited(ch);
    double secs = vpy::to_f64(timeout_secs, "timeout_secs");
    Duration limit = vpy::to_duration(secs, "timeout_secs");
    // The timeout is converted once into an absolute deadline, so the slices below never extend
    // the total wait.
    auto deadline = time_util::deadline_after(limit.as_nanos());
    proto::Packet packet;
    RecvStatus st = RecvStatus::Timeout;
    {
        // Counted as waiting for the whole call, also between slices, so that a hand-over
        // channel (size 0) gives this caller every packet that arrives before the deadline.
        PacketChannel::Receiver::WaitRegistration waiting(ch.reader.rx);
        // Each slice releases the interpreter and returns true to stop once a packet arrives or
        // the channel reports a status other than Timeout.
        vpy::wait_interruptible(deadline, [&](std::chrono::nanoseconds slice) {
            st = ch.reader.rx.recv_timeout(packet, slice, waiting);
            return st != RecvStatus::Timeout;
        });
    }
    // Both a timeout and a non-Ok status give None, so a caller cannot tell them apart here.
    if (st != RecvStatus::Ok) return nb::none();
    return packet_to_py(packet);
}

// Takes packets until try_recv reports anything but Ok; an empty buffer gives an empty list.
nb::list recv_all(PyHspoChannel& ch) {
    refuse_if_inherited(ch);
    nb::list out;
    proto::Packet packet;
    while (ch.reader.rx.try_recv(packet) == RecvStatus::Ok) out.append(packet_to_py(packet));
    return out;
}

nb::object received_at(PyHspoChannel& ch, nb::handle packet) {
    refuse_if_inherited(ch);
    std::size_t kind = ch.reader.kind;
    // The packet must belong to this channel's own stream: a JointAnglesPacket passed to the tcp
    // channel raises the not-an-instance error.
    if (!is_packet_of_kind(packet, kind)) vpy::raise_not_instance(packet, kPacketClassNames[kind], "packet");
    auto [index, clock] = index_and_clock(packet, kind);
    // The stream clock maps the packet's index and clock to a system time in microseconds, and
    // gives nothing before any packet has arrived on the stream.
    auto us = ch.reader.clock->system_time_of(index, clock);
    if (!us) return nb::none();
    // Whole seconds and the leftover microseconds are converted separately: 5'250'000 us gives 5 +
    // 250000000 / 1e9 = 5.25 seconds.
    return nb::float_(static_cast<double>(*us / 1'000'000) + static_cast<double>((*us % 1'000'000) * 1000) / 1e9);
}

}  // namespace

void register_receiver_classes(nb::module_& m) {
    vpy::all_append(m, "HspoReceiver");
    nb::class_<PyHspoReceiver> recv(m, "HspoReceiver", kReceiverDoc, nb::is_final());
    // Every argument is checked and converted before the broker is touched, so a bad ip or size
    // raises without registering anything.
    recv.def(nb::new_([](nb::handle ip_of_interest, nb::handle packet_buffer_size, nb::handle connection_timeout_secs) {
                 auto size = vpy::to_u64(packet_buffer_size, "packet_buffer_size");
                 double secs = vpy::to_f64(connection_timeout_secs, "connection_timeout_secs");
                 auto ip = vpy::ip_address_from_py(ip_of_interest, "ip_of_interest");
                 Duration timeout = vpy::to_duration(secs, "connection_timeout_secs");
                 // A zero timeout is refused with a ValueError that carries an argument note.
                 if (timeout.is_zero())
                     vpy::raise_with_note(PyExc_ValueError, "connection_timeout_secs must be greater than zero",
                                          "connection_timeout_secs");
                 // Registration takes the broker lock, so the interpreter is released around it.
                 auto core = vpy::without_gil([&] {
                     return Receiver::create(ip, static_cast<std::size_t>(size), timeout.as_nanos());
                 });
                 // No broker is running, so create gave nothing.
                 if (!core) vpy::raise(PyExc_RuntimeError, kNotInitialized);
                 return PyHspoReceiver{std::move(*core)};
             }),
             nb::arg("ip_of_interest").none(), nb::arg("packet_buffer_size").none() = 128,
             nb::arg("connection_timeout_secs").none() = 0.016);
    // Kinds 0, 1 and 2 match the alternative order of proto::Packet.
    recv.def_prop_ro("tcp", [](const PyHspoReceiver& r) { return channel_of(r, 0); },
                     "Returns the TCP cartesian position channel.");
    recv.def_prop_ro("joint", [](const PyHspoReceiver& r) { return channel_of(r, 1); },
                     "Returns the joint angles channel.");
    recv.def_prop_ro("var", [](const PyHspoReceiver& r) { return channel_of(r, 2); }, "Returns the variables channel.");
    // Records the generic property type shown for each channel, such as
    // HspoChannel[JointAnglesPacket].
    vpy::note_property(recv, "tcp", "HspoChannel[TcpCartesianPositionPacket]", nullptr);
    vpy::note_property(recv, "joint", "HspoChannel[JointAnglesPacket]", nullptr);
    vpy::note_property(recv, "var", "HspoChannel[VariablesPacket]", nullptr);
    recv.def("is_connected", [](const PyHspoReceiver& r) { return refuse_if_inherited(r).is_connected(); },
             nb::sig("def is_connected(self)"), "Returns `true` if a packet has been received from this robot recently.");

    vpy::all_append(m, "HspoChannel");
    nb::class_<PyHspoChannel> ch(m, "HspoChannel", "A channel for receiving HSPO packets of a specific type.",
                                 nb::is_final());
    ch.def("wait_for", &wait_for, nb::arg("timeout_secs").none(), nb::sig("def wait_for(self, timeout_secs)"),
           "Blocks until a packet is received or the timeout elapses.");
    ch.def(
        "try_recv",
        [](PyHspoChannel& c) -> nb::object {
            proto::Packet packet;
            // Any status other than Ok, including an empty buffer, gives None.
            if (refuse_if_inherited(c).rx.try_recv(packet) != RecvStatus::Ok) return nb::none();
            return packet_to_py(packet);
        },
        nb::sig("def try_recv(self)"), "Returns the next buffered packet without blocking, or `None` if the buffer is empty.");
    ch.def("recv_all", &recv_all, nb::sig("def recv_all(self)"), "Drains and returns all buffered packets.");
    ch.def(
        "clear",
        [](PyHspoChannel& c) {
            proto::Packet packet;
            // The inherited check is repeated on each pass, and the loop ends at the first status
            // other than Ok.
            while (refuse_if_inherited(c).rx.try_recv(packet) == RecvStatus::Ok) {
            }
        },
        nb::sig("def clear(self)"), "Discards all buffered packets.");
    ch.def("received_at", &received_at, nb::arg("packet").none(), nb::sig("def received_at(self, packet)"),
           "Returns the system time the broker received `packet` as seconds since\nthe Unix epoch, or `None` if "
           "nothing has been received on this stream yet.");
    // __class_getitem__ returns a types.GenericAlias, so HspoChannel[JointAnglesPacket] works in
    // annotations; it is wrapped as a classmethod before being set on the class.
    nb::object generic_alias = nb::module_::import_("types").attr("GenericAlias");
    nb::object getitem = nb::cpp_function(
        [generic_alias](nb::handle cls, nb::handle key) { return generic_alias(cls, key); }, nb::arg("cls"),
        nb::arg("key").none(), nb::sig("def __class_getitem__(cls, key)"));
    nb::setattr(ch, "__class_getitem__", nb::module_::import_("builtins").attr("classmethod")(getitem));
}

}  // namespace velmora::hspo::py
