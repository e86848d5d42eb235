// The RMI driver's shared vocabulary: feature gates and software options, errors, and the packet
// envelopes SendPacket / ResponsePacket.
#pragma once

#include "rmi/errors.hpp"
#include "rmi/feature_gates.hpp"
#include "rmi/json.hpp"
