// The mesh package's error values: the shared vocabulary of failure for route
// and channel handling, production forwarding, synthetic probes and the VPN
// packet path.
//
// Each value is a sentinel created once at program start and compared by
// identity (`qim::is`), never by text: two values with similar texts are
// different errors. Details are added by wrapping, which keeps the sentinel
// testable at any depth:
//
//   return qim::fail(ErrForwardEnvelopeInvalid.wrap("payload_length mismatch"));
//   // "production mesh envelope is invalid: payload_length mismatch"
//
// The texts travel: the QUIC fabric server sends an error's whole text to the
// previous hop in a forward reply, so they must stay exactly as written here.
// The route values (ErrRouteIDRequired to ErrSyntheticPeerUnavailable) say
// "synthetic" but serve production forwarding as well.
//
// Thread-safety: the values are immutable and may be read from any thread.
#pragma once

#include "internal/platform/error.h"

namespace qim::mesh {

extern const Error ErrClusterMismatch;                // "mesh peer cluster mismatch"
extern const Error ErrNodeMismatch;                   // "mesh peer node mismatch"
extern const Error ErrForwardDisabled;                // "production payload forwarding is disabled by mesh production gate"
extern const Error ErrForwardRuntimeUnavailable;      // "production mesh forwarding runtime is unavailable for this route or stage"
extern const Error ErrForwardPeerUnavailable;         // "production mesh next peer is unavailable"
extern const Error ErrForwardEnvelopeInvalid;         // "production mesh envelope is invalid"
extern const Error ErrForwardObservationFailed;       // "production mesh envelope observation failed"
extern const Error ErrForwardDeliveryFailed;          // "production mesh envelope delivery failed"
extern const Error ErrMeshRuntimeDisabled;            // "mesh synthetic runtime is disabled"
extern const Error ErrUnsupportedSyntheticMessage;    // "unsupported synthetic mesh message"
extern const Error ErrRouteIDRequired;                // "mesh synthetic route id is required"
extern const Error ErrRouteNotFound;                  // "mesh synthetic route not found"
extern const Error ErrInvalidRoutePath;               // "mesh synthetic route path is invalid"
extern const Error ErrRouteExpired;                   // "mesh synthetic route is expired"
extern const Error ErrTTLExhausted;                   // "mesh synthetic route ttl exhausted"
extern const Error ErrLoopDetected;                   // "mesh synthetic route loop detected"
extern const Error ErrUnauthorizedChannel;            // "mesh synthetic channel is not authorized"
extern const Error ErrSyntheticPeerUnavailable;       // "mesh synthetic next peer is unavailable"
extern const Error ErrSyntheticRelayQueueFull;        // "mesh synthetic relay queue is full"
extern const Error ErrSyntheticPayloadTooLarge;       // "mesh synthetic payload is too large"
extern const Error ErrSyntheticOrganizationMismatch;  // "mesh synthetic organization mismatch"
extern const Error ErrUnsupportedSyntheticService;    // "unsupported synthetic test service"
extern const Error ErrSyntheticRequestInvalid;        // "mesh synthetic request is invalid"
extern const Error ErrFabricChannelInvalid;           // "fabric channel request is invalid"
extern const Error ErrFabricRouteNotFound;            // "fabric route not found"

}  // namespace qim::mesh
