/*
 * Checks the two properties that callers of the mesh errors depend on: a sentinel can still be
 * found after wrapping, and no sentinel matches another. The first test builds a chain of wrapped
 * errors and looks for each sentinel in it, and the second compares the whole list with itself.
 */
#include "internal/meshproto/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace qim::mesh {
namespace {

TEST(MeshErrors, DetailErrorKeepsSentinelAndText) {
  Error detail = ErrForwardEnvelopeInvalid.wrap("payload_length mismatch");
  EXPECT_EQ(detail.message(), "production mesh envelope is invalid: payload_length mismatch");
  EXPECT_TRUE(is(detail, ErrForwardEnvelopeInvalid));
  // A caller adding context keeps the sentinel testable through the extra layer.
  Error outer = ErrForwardPeerUnavailable.wrap(wrap("hop", detail));
  EXPECT_TRUE(is(outer, ErrForwardEnvelopeInvalid));
  // The chain now answers to two sentinels at once, so code that branches on the cause gets a
  // result that depends on which one it tests first.
  EXPECT_TRUE(is(outer, ErrForwardPeerUnavailable));
}

TEST(MeshErrors, ValuesAreDistinctIdentities) {
  // Holds addresses, so the comparisons below run on the sentinels themselves and not on copies.
  const std::vector<const Error*> all = {
      &ErrClusterMismatch, &ErrNodeMismatch, &ErrForwardDisabled, &ErrForwardRuntimeUnavailable,
      &ErrForwardPeerUnavailable, &ErrForwardEnvelopeInvalid, &ErrForwardObservationFailed,
      &ErrForwardDeliveryFailed, &ErrMeshRuntimeDisabled, &ErrUnsupportedSyntheticMessage,
      &ErrRouteIDRequired, &ErrRouteNotFound, &ErrInvalidRoutePath, &ErrRouteExpired,
      &ErrTTLExhausted, &ErrLoopDetected, &ErrUnauthorizedChannel, &ErrSyntheticPeerUnavailable,
      &ErrSyntheticRelayQueueFull, &ErrSyntheticPayloadTooLarge, &ErrSyntheticOrganizationMismatch,
      &ErrUnsupportedSyntheticService, &ErrSyntheticRequestInvalid, &ErrFabricChannelInvalid,
      &ErrFabricRouteNotFound};
  // Guards the list against a dropped or extra entry; a new sentinel means raising this number
  // too.
  ASSERT_EQ(all.size(), 25u);
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      // Covers each ordered pair, 25 x 25 = 625, so a match in just one direction would also fail.
      EXPECT_EQ(is(*all[i], *all[j]), i == j) << all[i]->message() << " vs " << all[j]->message();
    }
  }
  EXPECT_EQ(ErrRouteNotFound.message(), "mesh synthetic route not found");
  EXPECT_EQ(ErrFabricRouteNotFound.message(), "fabric route not found");
  // Equal text does not make an equal error.
  EXPECT_FALSE(is(Error("fabric route not found"), ErrFabricRouteNotFound));
}

}  // namespace
}  // namespace qim::mesh
