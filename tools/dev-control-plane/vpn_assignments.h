// VPN assignments and their leases in the dev control plane.
//
// Each assignment is set by VPN connection id and exit node name. Every node
// that lists its assignments gets each of them: with the live lease and
// "active_owner" when it owns that lease, else "eligible_candidate" with the
// placement {"exit_node_id": <the exit's node id>} (the name is resolved to
// a node id when the resolver knows it, else used as it stands). An acquire
// is granted while no lease is live (a new lease id and generation, the
// asked time to live, 300 s when none); a renewal extends the lease for its
// owner; anything else is answered 409. Status reports are kept, the last
// per (node, connection).
//
//   VPNAssignmentService vpn({.resolve_node_id = ...});
//   vpn.set("vpn-demo", "c");
//   register_core_routes(cp, {.handlers = vpn.handlers()});
//
// Thread-safety: every operation may be called from any thread, also while
// requests are served.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/vpn_workload_records.h"
#include "internal/platform/error.h"
#include "internal/platform/log.h"
#include "internal/platform/time.h"
#include "tools/dev-control-plane/control_plane.h"

namespace qim::devcp {

struct VPNAssignmentOptions {
  // The node id of an exit node name; nullopt: the name is taken as the id.
  std::function<std::optional<std::string>(std::string_view name)> resolve_node_id{};
  // Offset (seconds east of UTC) lease times are written in.
  int32_t lease_time_offset_seconds = 0;
  // The clock (tests).
  std::function<Time()> now{};
  // One line per lease granted and status report ("dev_control_plane_vpn ...").
  LogFunc log{};
};

struct VPNAssignmentStatusReport {
  std::string node_id;
  std::string observed_status;
  std::string body;  // the request as received
};

class VPNAssignmentService {
 public:
  explicit VPNAssignmentService(VPNAssignmentOptions options = {});

  // Adds or replaces the assignment (its lease kept). Errors: a blank id or name.
  Status set(std::string_view vpn_connection_id, std::string_view exit_node_name,
             std::string_view desired_state = "enabled");

  // The four VPN assignment routes' handlers, by core route name.
  std::map<std::string, RouteHandler> handlers();

  // The live lease of the connection, if any.
  std::optional<client::NodeVPNAssignmentLease> lease(std::string_view vpn_connection_id) const;
  // The last status reports, one per (node, connection), by connection then node.
  std::vector<VPNAssignmentStatusReport> statuses(std::string_view vpn_connection_id) const;

 private:
  struct Entry {
    std::string exit_name;
    std::string desired_state;
    std::optional<client::NodeVPNAssignmentLease> lease;
    std::int64_t generation = 0;
    std::map<std::string, VPNAssignmentStatusReport> statuses;  // by node
  };
  Time now() const;
  bool live_locked(const Entry& e, const Time& now) const;
  std::string exit_node_id_locked(const Entry& e) const;

  const VPNAssignmentOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;  // by vpn connection id
};

}  // namespace qim::devcp
