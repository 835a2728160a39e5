// The mesh error values travel as text in forward replies, so every text is
// pinned here exactly.
#include <gtest/gtest.h>

#include "internal/meshproto/errors.h"

namespace qim::mesh {
namespace {

// Complements the identity checks in the other error test: a changed wording leaves identity
// intact and would show up only in a comparison of texts.
TEST(MeshErrorTexts, EveryValueHasItsFixedText) {
  // The expected texts are written out by hand and not taken from the sentinels, so an edit to a
  // definition fails here until the row is changed on purpose. The array takes its size from its
  // rows and nothing checks the count, so a new sentinel needs its row added by hand.
  const std::pair<const Error*, std::string_view> rows[] = {
      {&ErrClusterMismatch, "mesh peer cluster mismatch"},
      {&ErrNodeMismatch, "mesh peer node mismatch"},
      {&ErrForwardDisabled, "production payload forwarding is disabled by mesh production gate"},
      {&ErrForwardRuntimeUnavailable, "production mesh forwarding runtime is unavailable for this route or stage"},
      {&ErrForwardPeerUnavailable, "production mesh next peer is unavailable"},
      {&ErrForwardEnvelopeInvalid, "production mesh envelope is invalid"},
      {&ErrForwardObservationFailed, "production mesh envelope observation failed"},
      {&ErrForwardDeliveryFailed, "production mesh envelope delivery failed"},
      {&ErrMeshRuntimeDisabled, "mesh synthetic runtime is disabled"},
      {&ErrUnsupportedSyntheticMessage, "unsupported synthetic mesh message"},
      {&ErrRouteIDRequired, "mesh synthetic route id is required"},
      {&ErrRouteNotFound, "mesh synthetic route not found"},
      {&ErrInvalidRoutePath, "mesh synthetic route path is invalid"},
      {&ErrRouteExpired, "mesh synthetic route is expired"},
      {&ErrTTLExhausted, "mesh synthetic route ttl exhausted"},
      {&ErrLoopDetected, "mesh synthetic route loop detected"},
      {&ErrUnauthorizedChannel, "mesh synthetic channel is not authorized"},
      {&ErrSyntheticPeerUnavailable, "mesh synthetic next peer is unavailable"},
      {&ErrSyntheticRelayQueueFull, "mesh synthetic relay queue is full"},
      {&ErrSyntheticPayloadTooLarge, "mesh synthetic payload is too large"},
      {&ErrSyntheticOrganizationMismatch, "mesh synthetic organization mismatch"},
      {&ErrUnsupportedSyntheticService, "unsupported synthetic test service"},
      {&ErrSyntheticRequestInvalid, "mesh synthetic request is invalid"},
      {&ErrFabricChannelInvalid, "fabric channel request is invalid"},
      {&ErrFabricRouteNotFound, "fabric route not found"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each text that differs.
  for (const auto& [err, text] : rows) EXPECT_EQ(err->message(), text);
  // Two hops of forwarding: only the outer sentinel survives as a value.
  const Error twoHops = ErrForwardPeerUnavailable.wrap(
      ErrForwardPeerUnavailable.message() + ": " + ErrRouteExpired.message());
  // The peer text appears twice because it comes from two places: once from the sentinel that is
  // wrapped, and once as plain characters in the detail string, as a reply from the next hop would
  // bring it.
  EXPECT_EQ(twoHops.message(),
            "production mesh next peer is unavailable: production mesh next peer is unavailable: "
            "mesh synthetic route is expired");
  // The sentinel on which wrap was called keeps its identity, whatever the detail string says.
  EXPECT_TRUE(is(twoHops, ErrForwardPeerUnavailable));
  // The expiry text is in the message, but it went in as a string and not as an Error, so there is
  // no identity to find. Code handling a forwarded failure can therefore not use `is` to learn the
  // cause at a later hop.
  EXPECT_FALSE(is(twoHops, ErrRouteExpired));
}

}  // namespace
}  // namespace qim::mesh
