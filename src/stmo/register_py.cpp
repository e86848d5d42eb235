#include "submodules.hpp"

namespace velmora {

void register_stmo(nanobind::module_& m) {
    (void)m;
}

}  // namespace velmora
