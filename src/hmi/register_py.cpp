#include "submodules.hpp"

namespace velmora {

void register_hmi(nanobind::module_& m) {
    (void)m;
}

}  // namespace velmora
