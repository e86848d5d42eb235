/*
 * Binds the RMI envelopes to Python. SendPacket and ResponsePacket become sum types whose variants
 * wrap the registered class of each packet family. The Never variant is backed by a final
 * NeverPacket class kept in a submodule of its own. Each variant looks its class up through
 * registered_type when it is used, so the family classes must already be registered by then or
 * SystemError is raised. Two process-wide maps keyed by class object let packet classes cross to
 * and from the envelopes directly. Internal test entry points read reply lines, write request
 * lines, cross-check the two request writers on random packets and raise each RmiError kind.
 */
#include "rmi/packet_py.hpp"

#include <nanobind/stl/string.h>

#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "py/convert.hpp"
#include "py/enum_class.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/sum_type.hpp"
#include "rmi/errors_py.hpp"

namespace velmora::rmi {

namespace nb = nanobind;

namespace {

// The class object bound to T; a class that was never registered is an internal error.
template <typename T>
nb::handle registered_type(const char* name) {
    // nb::type<T>() yields an invalid handle when T has no bound class; turning that into
    // SystemError keeps a variant from building objects of a class that does not exist.
    nb::handle tp = nb::type<T>();
    if (!tp.is_valid()) vpy::raise(PyExc_SystemError, std::string("class '") + name + "' is not registered");
    return tp;
}

// One envelope variant at index I. From Python, the object is read as Inner's own sum type, with
// "_0" as the argument label in errors, and placed at index I. Back to Python, the held Inner goes
// out through Inner's sum type. For example, inner_sum_variant<SendPacket, 1,
// proto::Command>("Command", "Command") maps SendPacket.Command to alternative 1.
template <typename Env, std::size_t I, typename Inner>
vpy::SumVariant<Env> inner_sum_variant(const char* name, const char* inner_name) {
    return {name, [inner_name] { return registered_type<vpy::SumBox<Inner>>(inner_name); },
            [](nb::handle h) { return Env(std::in_place_index<I>, vpy::sum_from_py<Inner>(h, "_0")); },
            [](const Env& e) { return vpy::sum_to_py<Inner>(std::get<I>(e)); }};
}

// Never sits at index 3 in both envelopes and carries no data: reading ignores the Python object,
// and writing yields a fresh NeverPacket.
template <typename Env>
vpy::SumVariant<Env> never_variant() {
    return {"Never", [] { return registered_type<NeverPacket>("NeverPacket"); },
            [](nb::handle) { return Env(std::in_place_index<3>, NeverPacket{}); },
            [](const Env&) { return nb::cast(NeverPacket{}); }};
}

// NeverPacket has no constructor and belongs to no module: it lives in a scope of its own.
void define_never_packet() {
    // A second call returns at once, so NeverPacket is bound and its submodule created only once.
    // The flag is set only after binding succeeds, so a throw leaves it clear and a later call
    // tries again.
    static bool done = false;
    if (done) return;
    nb::module_ scope = vpy::new_submodule("_never");
    nb::class_<NeverPacket>(scope, "NeverPacket", nb::is_final());
    done = true;
}

// Raises the message as a Json-kind RmiError through the matching Python exception; it never
// returns, which lets the entry points below use it as their failure exit.
[[noreturn]] void raise_json(std::string message) { raise_py_exception(RmiError::json(std::move(message))); }

// Random requests for the writers' cross-check: every field of every packet, each value drawn from
// its whole range (floats from every bit pattern, with the special values often), optional members
// set or not, strings that need escapes.
class RandomRequests {
public:
    // The whole sequence follows from the seed, so a reported difference can be replayed by
    // calling again with the same seed.
    explicit RandomRequests(std::uint64_t seed) : rng_(seed) {}

    SendPacket next() {
        // The three families are drawn with equal weight; within a family, pick() draws each
        // alternative with equal weight, so Never is never produced.
        switch (rng_() % 3) {
            case 0: return SendPacket(std::in_place_index<0>, pick<proto::Communication>());
            case 1: return SendPacket(std::in_place_index<1>, pick<proto::Command>());
            default: {
                auto i = pick<proto::Instruction>();
                // SequenceID is 0 in about one request in four and otherwise any 32-bit value, so
                // both writers see zero and large ids.
                proto::set_sequence_id(i, rng_() % 4 == 0 ? 0 : static_cast<std::uint32_t>(rng_()));
                return SendPacket(std::in_place_index<2>, std::move(i));
            }
        }
    }

private:
    template <class S>
    S pick() {
        // The fold compares `index` with every alternative index. Only the match builds its
        // alternative from a random record; the rest evaluate to 0. With Command's 21
        // alternatives, index 5 yields FrcSetUFrameUTool.
        const std::size_t index = rng_() % std::variant_size_v<S>;
        S out;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((index == I ? (out = S(std::in_place_index<I>, record<std::variant_alternative_t<I, S>>()), 0) : 0), ...);
        }(std::make_index_sequence<std::variant_size_v<S>>{});
        return out;
    }

    template <class R>
    R record() {
        R r{};
        // Walks R's field table and fills each member in place; nested records such as Position or
        // FrameData reach the last branch of fill and recurse through record().
        proto::for_each_field<R>([&](const auto& f, auto) { fill(r.*(f.member)); });
        return r;
    }

    template <class T>
    void fill(T& v) {
        if constexpr (proto::is_optional_v<T>) {
            // Optionals are left empty about half the time, so both the written and the omitted
            // forms of each member are exercised.
            if (rng_() % 2) v.reset();
            else fill(v.emplace());
        } else if constexpr (std::is_same_v<T, bool>) {
            v = rng_() % 2;
        } else if constexpr (std::is_enum_v<T>) {
            const auto& rows = enums::Table<T>::rows;
            // Enums take only values listed in their table, so every drawn enum value has a wire
            // name to write.
            v = rows[rng_() % rows.size()].value;
        } else if constexpr (std::is_same_v<T, float>) {
            static constexpr float kSpecial[] = {0.0f, -0.0f, 0.1f, 1.5f, 100.0f, -45.3f, 1e-5f, 1e-4f, 1e13f, 1e16f,
                                                 1e-45f, 3.4028235e38f, std::numeric_limits<float>::infinity(),
                                                 std::numeric_limits<float>::quiet_NaN()};
            // Half the floats come from the list of edge values (signed zero, the smallest
            // denormal, the float maximum, infinity, NaN, very small and very large magnitudes).
            // The other half copy a random 32-bit pattern, which also reaches NaN payloads and
            // denormals.
            if (rng_() % 2) {
                v = kSpecial[rng_() % std::size(kSpecial)];
            } else {
                const auto bits = static_cast<std::uint32_t>(rng_());
                std::memcpy(&v, &bits, sizeof v);
            }
        } else if constexpr (std::is_same_v<T, std::string>) {
            // The texts cover an empty string, quotes and backslashes, tab and newline, raw
            // control bytes and 0x7f, and a multi-byte UTF-8 sequence, so both writers must escape
            // them alike.
            static constexpr const char* kTexts[] = {"", "PICK", "A \"quoted\" \\ name", "tab\there\nline",
                                                     "caf\xc3\xa9", "\x01\x1f\x7f"};
            v = kTexts[rng_() % std::size(kTexts)];
        } else if constexpr (std::is_integral_v<T>) {
            // Truncating 64 random bits to T spreads values over T's whole range, including the
            // negative values of signed types.
            v = static_cast<T>(rng_());
        } else {
            v = record<T>();
        }
    }

    // Each choice above reduces one 64-bit draw modulo a small count.
    std::mt19937_64 rng_;
};

// Internal entry points: what the driver does with a reply line, a handshake reply and a request,
// reachable for tests without a controller.
void register_internal() {
    nb::module_ internal = vpy::internal_module();

    internal.def(
        "rmi_read_response",
        [](nb::handle line, nb::handle expected) {
            // `line` must convert to str. `expected` may be None, which passes an empty name and
            // leaves the direct line reader unused; also_expected is always empty here.
            std::string text = vpy::to_str(line, "line");
            std::string name = expected.is_none() ? std::string() : vpy::to_str(expected, "expected");
            std::string error;
            auto packet = read_response_packet(text, error, name);
            if (!packet) raise_json(std::move(error));
            return response_packet_into_py(std::move(*packet));
        },
        nb::arg("line").none(), nb::arg("expected").none() = nb::none());

    internal.def(
        "rmi_read_connect_response",
        [](nb::handle text) {
            std::string s = vpy::to_str(text, "text");
            std::string error;
            // The handshake reply is read on its own record, outside the envelope reader; a
            // failure surfaces as the Json exception.
            auto r = proto::FrcConnectResponse::from_json_text(s, error);
            if (!r) raise_json(std::move(error));
            return nb::cast(*r);
        },
        nb::arg("text").none());

    internal.def(
        "rmi_request_json",
        [](nb::handle packet) {
            SendPacket p = send_packet_from_py(packet, "packet");
            std::string error;
            auto v = to_json(p, error);
            if (!v) raise_json(std::move(error));
            // to_json fails only for Never, and the message it leaves in `error` becomes the Json
            // exception.
            return json::to_compact(*v);
        },
        nb::arg("packet").none());

    // The request's line as the runner writes it, "\r\n" included.
    internal.def(
        "rmi_request_line",
        [](nb::handle packet) {
            SendPacket p = send_packet_from_py(packet, "packet");
            std::string line;
            // write_request_line fails only for Never; the message is the same text pretty()
            // gives. The line is returned as bytes, with "\r\n" kept.
            if (!write_request_line(p, line)) raise_json("the enum variant SendPacket::Never cannot be serialized");
            return nb::bytes(line.data(), line.size());
        },
        nb::arg("packet").none());

    // Writes `count` random requests both ways: through the value tree (json::write_compact and the
    // line framing) and straight into the line, and checks the feature gates on the tree's keys and on
    // the record's; returns how many differed and the first few of them (tree line, direct line,
    // tree gate, record gate).
    internal.def(
        "rmi_request_writers_agree",
        [](std::uint64_t seed, std::size_t count) {
            RandomRequests random(seed);
            nb::list differ;
            std::size_t n = 0;
            // k % 9 cycles the major version through 0..8, and k % 6 takes a prefix of 0 to 5 of
            // these option numbers, so the gates see varied versions and option sets across the
            // loop.
            const std::uint16_t options_all[] = {921, 792, 640, 904, 806};
            for (std::size_t k = 0; k < count; ++k) {
                SendPacket p = random.next();
                std::string error;
                // next() never yields Never, so to_json always returns a value here; the unchecked
                // dereference relies on that.
                const std::string tree = json::to_compact(*to_json(p, error)) + "\r\n";
                std::string direct;
                write_request_line(p, direct);
                const auto major = static_cast<std::uint8_t>(k % 9);
                const auto options = std::span<const std::uint16_t>(options_all, k % 6);
                auto tree_gate = feature_gates::check_request(*to_json(p, error), wire_name(p), major, options);
                auto typed_gate = check_feature_gates(p, major, options);
                const std::string tg = tree_gate ? tree_gate->display() : "";
                const std::string rg = typed_gate ? typed_gate->display() : "";
                // A request agrees when both lines match byte for byte and both gate results have
                // the same display text (empty when the gate passes).
                if (tree == direct && tg == rg) continue;
                // n counts every disagreement, while at most the first five are returned as
                // samples.
                if (++n <= 5)
                    differ.append(nb::make_tuple(nb::bytes(tree.data(), tree.size()),
                                                 nb::bytes(direct.data(), direct.size()), tg, rg));
            }
            return nb::make_tuple(n, differ);
        },
        nb::arg("seed"), nb::arg("count"));

    internal.def(
        "rmi_check_feature_gates",
        [](nb::handle packet, nb::handle major, nb::handle options) {
            SendPacket p = send_packet_from_py(packet, "packet");
            const auto major_version = vpy::to_int<std::uint8_t>(major, "major_version");
            std::vector<std::uint16_t> opts;
            // Each item must be a SoftwareOptions member; its value is narrowed to uint16 for the
            // gate check.
            vpy::for_each_item(options, nullptr, [&](nb::handle o) {
                opts.push_back(static_cast<std::uint16_t>(software_option_from_py(o, "software_options")));
            });
            // A passing gate returns None; a failure raises the feature-gate exception carrying
            // the failure.
            if (auto f = check_feature_gates(p, major_version, opts))
                raise_py_exception(RmiError::feature_gate(std::move(*f)));
        },
        nb::arg("packet").none(), nb::arg("major_version").none(), nb::arg("software_options").none());

    // Raises the Python exception of one RmiError; `copied` raises a copy of it, as response
    // handles do with a stored error.
    internal.def(
        "rmi_raise_error",
        [](nb::handle kind_obj, nb::handle detail, nb::handle copied_obj) {
            const std::string kind = vpy::to_str(kind_obj, "kind");
            const bool copied = vpy::to_bool(copied_obj, "copied");
            // Built on demand, so kinds that take no text never convert `detail`, which may then
            // stay None.
            auto text = [&] { return vpy::to_str(detail, "detail"); };
            std::optional<RmiError> e;
            if (kind == "Json") e = RmiError::json(text());
            else if (kind == "PacketStructure") e = RmiError::packet_structure(text());
            else if (kind == "PacketMismatch") e = RmiError::packet_mismatch();
            else if (kind == "ResponseNotFulfilled") e = RmiError::response_not_fulfilled();
            else if (kind == "Timeout") e = RmiError::timeout();
            else if (kind == "Utf8") {
                // Utf8 needs actual bytes that fail UTF-8 validation. check_utf8 yields the error
                // only for invalid input, so valid bytes raise ValueError because no Utf8 error
                // can be built from them.
                if (!PyBytes_Check(detail.ptr())) vpy::raise_not_instance(detail, "bytes", "detail");
                std::string_view bytes(PyBytes_AS_STRING(detail.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(detail.ptr())));
                auto u = check_utf8(bytes);
                if (!u) vpy::raise(PyExc_ValueError, "bytes are valid UTF-8");
                e = RmiError::utf8(*u);
            } else if (kind == "Protocol") e = RmiError::protocol(vpy::to_int<std::uint32_t>(detail, "detail"));
            else if (kind == "Io") e = RmiError::io(IoError::from_errno(vpy::to_int<int>(detail, "detail")));
            else if (kind == "Disconnected") e = RmiError::disconnected();
            else if (kind == "Initialization") e = RmiError::initialization(text());
            else if (kind == "SystemFault") e = RmiError::system_fault();
            else if (kind == "Aborted") e = RmiError::aborted(text());
            else vpy::raise(PyExc_ValueError, "unknown RmiError kind: " + kind);
            // Raising a copy goes through RmiError's copy, as a response handle does when it
            // raises a stored error; both paths must give the same Python exception.
            if (copied) {
                RmiError copy = *e;
                raise_py_exception(copy);
            }
            raise_py_exception(*e);
        },
        nb::arg("kind").none(), nb::arg("detail").none() = nb::none(), nb::arg("copied").none() = false);
}

}  // namespace

// Thin wrappers over the generic sum-type conversions; the classes they produce and accept are the
// ones def_sum_type binds in register_envelope_classes.
nb::object send_packet_into_py(SendPacket value) { return vpy::sum_to_py<SendPacket>(std::move(value)); }
nb::object response_packet_into_py(ResponsePacket value) { return vpy::sum_to_py<ResponsePacket>(std::move(value)); }
SendPacket send_packet_from_py(nb::handle h, const char* arg) { return vpy::sum_from_py<SendPacket>(h, arg); }
ResponsePacket response_packet_from_py(nb::handle h, const char* arg) {
    return vpy::sum_from_py<ResponsePacket>(h, arg);
}

namespace {
// Keyed by the raw class pointer, with no Python reference held. Adding the same class again
// replaces its entry, because operator[] assigns over it.
std::unordered_map<PyObject*, RequestClass> g_request_classes;
std::unordered_map<PyObject*, ResponseMaker> g_response_classes;
}  // namespace

void add_request_class(nb::handle cls, RequestClass entry) { g_request_classes[cls.ptr()] = entry; }
void add_response_class(nb::handle cls, ResponseMaker make) { g_response_classes[cls.ptr()] = make; }

// The returned pointer stays valid across later insertions, since unordered_map elements do not
// move; nullptr means the class was never added.
const RequestClass* find_request_class(nb::handle cls) {
    auto it = g_request_classes.find(cls.ptr());
    return it == g_request_classes.end() ? nullptr : &it->second;
}

// nullptr when the class was never added, and callers then take the Python-level round trip
// instead.
ResponseMaker find_response_class(nb::handle cls) {
    auto it = g_response_classes.find(cls.ptr());
    return it == g_response_classes.end() ? nullptr : it->second;
}

SoftwareOptions software_option_from_py(nb::handle h, const char* arg) { return vpy::enum_from_py<SoftwareOptions>(h, arg); }
nb::object software_option_to_py(SoftwareOptions o) { return vpy::enum_to_py(o); }

void register_envelope_classes(nb::module_& m) {
    // Runs first, so the Never variants of both envelopes find their class when they look it up.
    define_never_packet();

    vpy::all_append(m, "SendPacket");
    vpy::def_sum_type<SendPacket>(m, "SendPacket",
                                  {inner_sum_variant<SendPacket, 0, proto::Communication>("Communication", "Communication"),
                                   inner_sum_variant<SendPacket, 1, proto::Command>("Command", "Command"),
                                   inner_sum_variant<SendPacket, 2, proto::Instruction>("Instruction", "Instruction"),
                                   never_variant<SendPacket>()});

    vpy::all_append(m, "ResponsePacket");
    vpy::def_sum_type<ResponsePacket>(
        m, "ResponsePacket",
        {inner_sum_variant<ResponsePacket, 0, proto::CommunicationResponse>("Communication", "CommunicationResponse"),
         inner_sum_variant<ResponsePacket, 1, proto::CommandResponse>("Command", "CommandResponse"),
         inner_sum_variant<ResponsePacket, 2, proto::InstructionResponse>("Instruction", "InstructionResponse"),
         never_variant<ResponsePacket>()});

    vpy::all_append(m, "SoftwareOptions");
    // SoftwareOptions is bound from its enum table, with str() giving the repr form.
    vpy::def_enum_table<SoftwareOptions>(m, "SoftwareOptions", {nullptr, vpy::EnumStr::Repr, false});

    // The internal entry points come last, after the classes they convert to and from.
    register_internal();
}

}  // namespace velmora::rmi
