// Python face of the RMI instructions: the request and response classes generated from the field
// tables of rmi/proto/instructions.hpp (rules in record_py.hpp), and the sum types Instruction
// and InstructionResponse.
#include "rmi/instructions_py.hpp"

#include <algorithm>

#include "rmi/proto/instructions.hpp"
#include "rmi/record_py.hpp"

namespace velmora::rmi {

namespace {

using namespace proto;

// The constructor takes the leading rows up to the first optional one (the target, speed and
// termination of a motion); the rest start unset.
template <class R>
void clamp_term_value(R& r) {
    r.term_value = std::clamp<std::uint8_t>(r.term_value, 1, 100);
}

}  // namespace

void register_instruction_classes(nb::module_& m) {
    record_py::def_class_pairs<Instruction, InstructionResponse>(m, []<class R>() {
        constexpr auto params = record_py::leading_required_params<R>();
        record_py::Constructor<R, params.size()> ctor{params};
        // FrcLinearRelativeJRep alone keeps its termination value within 1..100.
        if constexpr (std::is_same_v<R, FrcLinearRelativeJRep>) ctor.finish = &clamp_term_value<R>;
        return ctor;
    });
}

void register_instruction_sum_types(nb::module_& m) {
    vpy::all_append(m, "Instruction");
    auto instruction = vpy::def_sum_type<Instruction>(m, "Instruction", record_py::record_variants<Instruction, false>());
    instruction.def_prop_ro("packet_name",
                            [](const vpy::SumBox<Instruction>& self) { return packet_name(self.value); });

    vpy::all_append(m, "InstructionResponse");
    auto response = vpy::def_sum_type<InstructionResponse>(m, "InstructionResponse",
                                                           record_py::record_variants<InstructionResponse, true>());
    response.def_prop_ro("packet_name",
                         [](const vpy::SumBox<InstructionResponse>& self) { return packet_name(self.value); });
    response.def_prop_ro("sequence_id",
                         [](const vpy::SumBox<InstructionResponse>& self) { return sequence_id(self.value); });
    response.def_prop_ro("error_id", [](const vpy::SumBox<InstructionResponse>& self) { return error_id(self.value); });
}

}  // namespace velmora::rmi
