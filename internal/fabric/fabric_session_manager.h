// FabricSessionPeerManager: the table of long-lived fabric sessions per peer
// and its report. Nothing adds sessions to it yet; it is created, closed,
// replaced and reported with the mesh state.
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/fabric/fabric_transport.h"

namespace qim::mesh {

struct FabricSessionPeerManagerStats {
  std::uint64_t Opens = 0;
  std::uint64_t Reuses = 0;
  std::uint64_t ClosedEvicted = 0;
  std::uint64_t ClosePeerCalls = 0;
  std::uint64_t CloseAllCalls = 0;
};

struct FabricSessionPeerManagerSnapshot {
  std::string SchemaVersion = "qim.fabric_session_peer_manager.v1";
  std::int64_t ActiveCount = 0;
  std::int64_t ClosedCount = 0;
  FabricSessionPeerManagerStats Stats;
};

std::string FabricSessionPeerManagerSnapshotJSON(const FabricSessionPeerManagerSnapshot& s);

class FabricSessionPeerManager {
 public:
  // Counts the call and empties the table; never fails.
  Status Close();
  FabricSessionPeerManagerSnapshot Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<FabricTransportSession>> sessions_;
  FabricSessionPeerManagerStats stats_;
};

std::shared_ptr<FabricSessionPeerManager> NewFabricSessionPeerManager();
// An absent manager reports only the schema version.
FabricSessionPeerManagerSnapshot SnapshotOf(const FabricSessionPeerManager* manager);

}  // namespace qim::mesh
