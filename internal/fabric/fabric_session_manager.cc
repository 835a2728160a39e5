/*
 * Keeps the peer session table and its counters behind one mutex, hands out copies of the figures,
 * and renders such a copy as JSON.
 */
#include "internal/fabric/fabric_session_manager.h"

#include "internal/platform/json.h"

namespace qim::mesh {

Status FabricSessionPeerManager::Close() {
  std::map<std::string, std::shared_ptr<FabricTransportSession>> old;
  {
    std::lock_guard lk(mu_);
    // The count stops at the maximum instead of wrapping to 0.
    if (stats_.CloseAllCalls != UINT64_MAX) stats_.CloseAllCalls++;
    // The sessions are swapped out under the lock and released when old goes out of scope, so no
    // session destructor started here runs while mu_ is held.
    old.swap(sessions_);
  }
  return ok();
}

FabricSessionPeerManagerSnapshot FabricSessionPeerManager::Snapshot() const {
  FabricSessionPeerManagerSnapshot s;
  // One lock covers both reads, so the counters and the session count belong to the same moment.
  std::lock_guard lk(mu_);
  s.Stats = stats_;
  s.ActiveCount = static_cast<std::int64_t>(sessions_.size());
  return s;
}

std::shared_ptr<FabricSessionPeerManager> NewFabricSessionPeerManager() {
  return std::make_shared<FabricSessionPeerManager>();
}

FabricSessionPeerManagerSnapshot SnapshotOf(const FabricSessionPeerManager* manager) {
  if (!manager) return {};
  return manager->Snapshot();
}

std::string FabricSessionPeerManagerSnapshotJSON(const FabricSessionPeerManagerSnapshot& s) {
  json::Writer w;
  w.begin_object();
  w.key("schema_version"); w.string(s.SchemaVersion);
  w.key("active_count"); w.int64(s.ActiveCount);
  w.key("closed_count"); w.int64(s.ClosedCount);
  w.key("stats");
  w.begin_object();
  w.key("opens"); w.uint64(s.Stats.Opens);
  w.key("reuses"); w.uint64(s.Stats.Reuses);
  w.key("closed_evicted"); w.uint64(s.Stats.ClosedEvicted);
  w.key("close_peer_calls"); w.uint64(s.Stats.ClosePeerCalls);
  w.key("close_all_calls"); w.uint64(s.Stats.CloseAllCalls);
  w.end_object();
  w.end_object();
  // Falls back to the JSON literal null when the writer yields no text.
  return w.finish().value_or("null");
}

}  // namespace qim::mesh
