#include "registry.hpp"

namespace velmora {

void register_hspo(nanobind::module_& m) {
    (void)m;
}

}  // namespace velmora
