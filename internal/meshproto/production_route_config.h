// The check of a production envelope against the node's configured routes.
//
// A node without a route configuration (an empty list) admits every envelope
// that passed ValidateProductionEnvelope; once one route is configured, an
// envelope must name a configured route, stay inside its validity, channels,
// path, time-to-live and hop limits, and be addressed to the right hop.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <vector>

#include "internal/meshproto/mesh_route.h"
#include "internal/meshproto/production_envelope.h"
#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace qim::mesh {

// Errors, first failure deciding: ErrRouteNotFound, ErrClusterMismatch,
// ErrInvalidRoutePath, ErrRouteExpired (a route with a zero ExpiresAt admits
// nothing), ErrUnauthorizedChannel, ErrNodeMismatch, and the details
// "ttl exceeds configured route max_ttl" / "hop_count exceeds configured
// route max_hops" wrapping ErrForwardEnvelopeInvalid. Pure.
Status ValidateProductionEnvelopeRouteConfig(const PeerIdentity& local, const ProductionEnvelope& envelope,
                                             const std::vector<SyntheticRoute>& routes, const Time& now);

// The first route whose RouteID equals `routeID` exactly.
const SyntheticRoute* productionRouteByID(const std::vector<SyntheticRoute>& routes, std::string_view routeID);

}  // namespace qim::mesh
