// The binding kit's name in binding code: vpy:: everywhere. Each protocol's own bindings live in
// a namespace called py as well, where plain py:: would name that one.
#pragma once

namespace velmora::py {}
namespace vpy = ::velmora::py;
