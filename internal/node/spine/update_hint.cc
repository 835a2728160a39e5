/*
 * Copies an update hint field by field into a trigger record and saves it, after early returns
 * that compare its generation with the one already stored.
 */
#include "internal/node/spine/update_hint.h"

#include <string>

#include "internal/hostagent/update.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

Status persistUpdateHintTrigger(std::string_view state_dir,
                                const std::optional<client::NodeUpdateHint>& hint) {
  if (!hint || !hint->CheckNow) return ok();
  const std::string generation(strings::TrimSpace(hint->Generation));
  if (generation.empty()) return ok();
  // The trimmed text is both compared and stored, so " g7 " matches a stored "g7". Without this
  // return, repeated hints would each save again with a new ObservedAt.
  if (hostagent::currentUpdateTriggerGeneration(state_dir) == generation) return ok();

  hostagent::UpdateTrigger t;
  t.SchemaVersion = hostagent::UpdateTriggerSchemaVersion;
  t.Generation = generation;
  t.Products = hint->Products;
  t.Reason = hint->Reason;
  t.DeliveryMode = hint->DeliveryMode;
  t.SubscriptionStatus = hint->SubscriptionStatus;
  // Without an update service, both fields keep their UpdateTrigger defaults.
  if (hint->UpdateService) {
    t.UpdateServiceNodeID = hint->UpdateService->NodeID;
    t.UpdateServiceStatus = hint->UpdateService->Status;
  }
  t.FallbackPollSeconds = hint->FallbackPollSeconds;
  t.ObservedAt = Time::now();
  return hostagent::SaveUpdateTrigger(state_dir, t);
}

}  // namespace qim::node_agent
