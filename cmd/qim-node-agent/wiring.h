// The program's steps: binds each step of steps.h to the subsystem that
// performs it and holds, for the life of the process, the objects the steps
// share:
//   - the one control-plane Client (base URL = the configuration's backend
//     URL, whole-request time-out ControlPlaneTimeout), created when the
//     steps are built (start-up step 4);
//   - the one VPN Gateway (API = that client), stopped and waited for
//     (GatewayStopWait) when the steps are destroyed at process stop;
//   - the mesh state and the workload supervisor (Version
//     "0.2.294-relaycertpin" and the four remote-workspace real-adapter
//     settings).
// A subsystem plugs in by adding what it shares to the holder in wiring.cc
// and binding its step there; the loop and main stay as they are. A step not
// bound yet does nothing.
#pragma once

#include <chrono>

#include "internal/node/spine/steps.h"

namespace qim::node_agent {

inline constexpr std::chrono::seconds ControlPlaneTimeout{15};
// How long the program waits at its stop for a gateway run to end.
inline constexpr std::chrono::seconds GatewayStopWait{10};

// Every step of the program, for Options::make_steps.
Steps ProductionSteps(const Config& cfg);

}  // namespace qim::node_agent
