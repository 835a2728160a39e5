/*
 * Defines the error sentinels that the rest of the mesh code returns, wraps with detail and tests
 * for by identity. The include is needed for linkage as well as for the type: a const object at
 * namespace scope is private to its source file unless an extern declaration comes first. A new
 * value therefore needs its declaration in the header as well as its definition here, and an entry
 * in the two tests that list the values.
 */
#include "internal/meshproto/errors.h"

// Defined in one translation unit so each value is one object for the whole
// program (identity is what `qim::is` compares).
namespace qim::mesh {

const Error ErrClusterMismatch = Error::sentinel("mesh peer cluster mismatch");
const Error ErrNodeMismatch = Error::sentinel("mesh peer node mismatch");
// The whole text is the prefix of every wrapped error: wrapping adds ": " and the detail after it,
// so a sentinel's text ends without punctuation.
const Error ErrForwardDisabled =
    Error::sentinel("production payload forwarding is disabled by mesh production gate");
const Error ErrForwardRuntimeUnavailable =
    Error::sentinel("production mesh forwarding runtime is unavailable for this route or stage");
// Close in wording to ErrSyntheticPeerUnavailable, yet a separate identity: a check for one does
// not match the other.
const Error ErrForwardPeerUnavailable = Error::sentinel("production mesh next peer is unavailable");
const Error ErrForwardEnvelopeInvalid = Error::sentinel("production mesh envelope is invalid");
const Error ErrForwardObservationFailed = Error::sentinel("production mesh envelope observation failed");
const Error ErrForwardDeliveryFailed = Error::sentinel("production mesh envelope delivery failed");
const Error ErrMeshRuntimeDisabled = Error::sentinel("mesh synthetic runtime is disabled");
const Error ErrUnsupportedSyntheticMessage = Error::sentinel("unsupported synthetic mesh message");
const Error ErrRouteIDRequired = Error::sentinel("mesh synthetic route id is required");
// Not interchangeable with ErrFabricRouteNotFound below; a caller that handles both cases has to
// test for both.
const Error ErrRouteNotFound = Error::sentinel("mesh synthetic route not found");
const Error ErrInvalidRoutePath = Error::sentinel("mesh synthetic route path is invalid");
const Error ErrRouteExpired = Error::sentinel("mesh synthetic route is expired");
const Error ErrTTLExhausted = Error::sentinel("mesh synthetic route ttl exhausted");
const Error ErrLoopDetected = Error::sentinel("mesh synthetic route loop detected");
const Error ErrUnauthorizedChannel = Error::sentinel("mesh synthetic channel is not authorized");
const Error ErrSyntheticPeerUnavailable = Error::sentinel("mesh synthetic next peer is unavailable");
const Error ErrSyntheticRelayQueueFull = Error::sentinel("mesh synthetic relay queue is full");
const Error ErrSyntheticPayloadTooLarge = Error::sentinel("mesh synthetic payload is too large");
const Error ErrSyntheticOrganizationMismatch = Error::sentinel("mesh synthetic organization mismatch");
const Error ErrUnsupportedSyntheticService = Error::sentinel("unsupported synthetic test service");
const Error ErrSyntheticRequestInvalid = Error::sentinel("mesh synthetic request is invalid");
const Error ErrFabricChannelInvalid = Error::sentinel("fabric channel request is invalid");
const Error ErrFabricRouteNotFound = Error::sentinel("fabric route not found");

}  // namespace qim::mesh
