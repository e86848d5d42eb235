// The Python class StmoStats: a read-only snapshot of the I/O counters (stmo/stats.hpp).
#include <nanobind/stl/string.h>

#include "py/box.hpp"
#include "py/module.hpp"
#include "stmo/stmo_py.hpp"
#include "py/property_types.hpp"

namespace velmora::stmo::py {

namespace {
using StatsObject = vpy::Boxed<StmoStats>;

// This is the Python class docstring. Its link syntax is kept as written for the generated
// documentation.
constexpr const char* kClassDoc =
    "I/O health counters for one Stream Motion connection, cumulative since\n"
    "[`connect`](super::StreamMotionDriver::connect).";

// Each entry ties a Python property name to the StmoStats member it reads and to its docstring.
struct FieldDoc {
    const char* name;
    std::uint64_t StmoStats::*member;
    const char* doc;
};

// Lists the same thirteen fields, in the order of STMO_STATS_FIELDS, but is written out by hand. A
// field added to the macro gets no Python property until it is also added here.
constexpr FieldDoc kFields[] = {
    {"send_failures", &StmoStats::send_failures,
     "Sends that failed outright, including those whose retry window expired."},
    {"short_sends", &StmoStats::short_sends, "Sends the kernel accepted for fewer bytes than the encoded packet."},
    {"send_retries", &StmoStats::send_retries,
     "Sends that entered the retry loop because the socket refused the packet\n"
     "outright. These do not reach the controller twice \xE2\x80\x94 the first attempt\n"
     "put nothing on the wire."},
    {"stale_statuses", &StmoStats::stale_statuses,
     "Status packets ignored because answering them would have repeated a\n"
     "sequence number the controller already consumed."},
    {"tx_errors", &StmoStats::tx_errors,
     "Transmit errors read off the kernel error queue. Linux only; these are\n"
     "the drops that `send` would otherwise have reported as success."},
    {"lost_statuses", &StmoStats::lost_statuses,
     "Status packets the controller sent that never arrived, counted from\n"
     "gaps between consecutively received sequence numbers. Genuine loss on\n"
     "the wire."},
    {"missed_status_cycles", &StmoStats::missed_status_cycles,
     "Controller cycles the driver did not answer one at a time. Includes\n"
     "[`lost_statuses`](Self::lost_statuses), plus cycles whose status did\n"
     "arrive but landed in the same read as a newer one \xE2\x80\x94 under host load only\n"
     "the newest is answered directly and the rest are refilled in a burst."},
    {"catchup_commands", &StmoStats::catchup_commands,
     "Motion commands sent to refill the controller's buffer after a gap."},
    {"overflow_skips", &StmoStats::overflow_skips,
     "Cycles left unanswered because the controller's buffer was full and\n"
     "another command would have overflowed it."},
    {"underruns", &StmoStats::underruns,
     "Times the controller's buffer is believed to have run dry mid-motion.\n"
     "Non-zero means the robot faulted."},
    {"statuses_during_retry", &StmoStats::statuses_during_retry,
     "Status packets received while a send was being retried. These are\n"
     "forwarded to consumers as they arrive and commanded once the send lands."},
    {"buffer_depth", &StmoStats::buffer_depth,
     "Commands currently believed to be queued on the controller, out of\n"
     "[`BUFFER_CAPACITY`](super::BUFFER_CAPACITY). A live gauge, not a total."},
    {"cycle_us", &StmoStats::cycle_us, "Measured interpolation period in microseconds. A live gauge."},
};
}  // namespace

void register_stmo_stats(nb::module_& m) {
    vpy::all_append(m, "StmoStats");
    // nb::is_final() keeps Python code from subclassing StmoStats. Instances come only from
    // stats_to_py, since no constructor is bound.
    nb::class_<StatsObject> cls(m, "StmoStats", kClassDoc, nb::is_final());
    for (const auto& f : kFields) {
        // Each getter lambda captures its own pointer-to-member, so one loop can define all
        // thirteen read-only properties.
        auto member = f.member;
        cls.def_prop_ro(
            f.name, [member](const StatsObject& s) { return s.value.*member; }, f.doc);
        // Passing false records each property as not writable, matching def_prop_ro.
        vpy::note_property<std::uint64_t>(cls, f.name, false);
    }
    // str() of the object gives the "StmoStats(name: value, ...)" text built by StmoStats::text.
    cls.def("__str__", [](const StatsObject& s) { return s.value.text(); });
}

// Wraps a snapshot as a Python StmoStats object for the driver bindings.
nb::object stats_to_py(const StmoStats& s) { return vpy::boxed_new(s); }

}  // namespace velmora::stmo::py
