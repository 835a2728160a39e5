/*
 * Keeps VPN assignments in memory and answers the node routes that list them, acquire and renew
 * their leases and report status. One map, keyed by connection id and guarded by one mutex, holds
 * each assignment with its lease, its generation count and its reports. Assignments enter only
 * through set(); the handlers answer an unknown connection with an error and never create one. No
 * timer ends a lease: an expired one stays stored until the next grant replaces it, so each reader
 * compares it with the clock first.
 */
#include "tools/dev-control-plane/vpn_assignments.h"

#include <fmt/format.h>

#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace qim::devcp {
namespace http = platform::http;

namespace {

constexpr size_t kMaxBody = 1 << 20;
constexpr std::int64_t kDefaultLeaseTTLSeconds = 300;
constexpr std::int64_t kMaxLeaseTTLSeconds = 24 * 3600;

std::string error_body(std::string_view text) {
  std::string out = "{\"error\":";
  json::append_string(out, text);
  out += "}";
  return out;
}

// Zero and negative requests get the default and long ones are capped: 0 gives 300, 60 stays 60,
// 100000 gives 86400.
std::int64_t ttl_of(std::int64_t asked) {
  if (asked <= 0) return kDefaultLeaseTTLSeconds;
  return std::min(asked, kMaxLeaseTTLSeconds);
}

}  // namespace

VPNAssignmentService::VPNAssignmentService(VPNAssignmentOptions options)
    : options_(std::move(options)) {}

Time VPNAssignmentService::now() const {
  return (options_.now ? options_.now() : Time::now())
      .in_offset(options_.lease_time_offset_seconds);
}

// Both names are trimmed before the blank check and before storing, while the lookups elsewhere
// use the id exactly as given. Setting a known id again changes only the exit name and desired
// state; lease, generation and reports stay.
Status VPNAssignmentService::set(std::string_view vpn_connection_id,
                                 std::string_view exit_node_name, std::string_view desired_state) {
  const std::string id(strings::TrimSpace(vpn_connection_id));
  const std::string name(strings::TrimSpace(exit_node_name));
  if (id.empty() || name.empty()) return fail("vpn connection id and exit node name are required");
  std::lock_guard lk(mu_);
  Entry& e = entries_[id];
  e.exit_name = name;
  e.desired_state = std::string(desired_state);
  return ok();
}

// The caller holds mu_. Expiry is exclusive: a lease that ends exactly at `at` is no longer live.
// True also means that e.lease has a value, which the handlers rely on before they dereference it.
bool VPNAssignmentService::live_locked(const Entry& e, const Time& at) const {
  return e.lease && e.lease->ExpiresAt.after(at);
}

// An empty id from the resolver counts as unknown and falls back to the name. The resolver runs
// with mu_ held, as the clock and the log callback do in the handlers, so none of them may call
// back into this service: the mutex is not recursive.
std::string VPNAssignmentService::exit_node_id_locked(const Entry& e) const {
  if (options_.resolve_node_id) {
    if (auto id = options_.resolve_node_id(e.exit_name); id && !id->empty()) return *id;
  }
  return e.exit_name;
}

std::optional<client::NodeVPNAssignmentLease> VPNAssignmentService::lease(
    std::string_view vpn_connection_id) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(vpn_connection_id);
  if (it == entries_.end() || !live_locked(it->second, now())) return std::nullopt;
  return it->second.lease;
}

std::vector<VPNAssignmentStatusReport> VPNAssignmentService::statuses(
    std::string_view vpn_connection_id) const {
  std::lock_guard lk(mu_);
  std::vector<VPNAssignmentStatusReport> out;
  auto it = entries_.find(vpn_connection_id);
  if (it == entries_.end()) return out;
  for (const auto& [node, s] : it->second.statuses) out.push_back(s);
  return out;
}

// The handlers capture `this`, so the service must outlive whatever serves them.
std::map<std::string, RouteHandler> VPNAssignmentService::handlers() {
  std::map<std::string, RouteHandler> h;
  h["vpn_assignments"] = [this](http::ResponseWriter& w, http::Request&, const Params& p) {
    const std::string& cluster = p.at("cluster_id");
    const std::string& node = p.at("node_id");
    std::vector<client::NodeVPNAssignment> list;
    {
      std::lock_guard lk(mu_);
      // One reading of the clock serves the whole list, so every entry is judged live or expired
      // at the same instant.
      const Time at = now();
      for (const auto& [id, e] : entries_) {
        client::NodeVPNAssignment a;
        a.VPNConnectionID = id;
        a.ClusterID = cluster;
        a.Name = id;
        a.ProtocolFamily = "ipv4";
        a.Mode = "full_tunnel";
        a.DesiredState = e.desired_state;
        a.Status = "active";
        a.UpdatedAt = at;
        std::string placement = "{\"exit_node_id\":";
        json::append_string(placement, exit_node_id_locked(e));
        placement += "}";
        a.PlacementPolicy = json::Raw(placement);
        // The node only decides the reason given. Every node gets every assignment, and a
        // candidate also sees the live lease when another node holds it.
        if (live_locked(e, at) && e.lease->OwnerNodeID == node) {
          a.AssignmentReason = "active_owner";
          a.ActiveLease = e.lease;
        } else {
          a.AssignmentReason = "eligible_candidate";
          if (live_locked(e, at)) a.ActiveLease = e.lease;
        }
        list.push_back(std::move(a));
      }
    }
    std::string body = "{\"vpn_assignments\":";
    auto items = json::marshal(list);
    body += items ? *items : "[]";
    body += "}";
    reply_json(w, 200, body);
  };
  h["vpn_lease_acquire"] = [this](http::ResponseWriter& w, http::Request& r, const Params& p) {
    client::NodeVPNAssignmentLeaseAcquireRequest req;
    auto body = r.read_body(kMaxBody);
    // The body is read and parsed before the lock is taken, so a slow sender does not hold up
    // other requests.
    if (!body || !json::unmarshal(*body, req)) {
      reply_json(w, 400, error_body("invalid lease acquire request"));
      return;
    }
    const std::string& node = p.at("node_id");
    std::lock_guard lk(mu_);
    auto it = entries_.find(p.at("vpn_connection_id"));
    if (it == entries_.end()) {
      reply_json(w, 404, error_body("vpn assignment not found"));
      return;
    }
    Entry& e = it->second;
    const Time at = now();
    if (live_locked(e, at) && e.lease->OwnerNodeID != node) {
      reply_json(w, 409, error_body("vpn assignment lease is held by another node"));
      return;
    }
    // A repeated acquire by the live owner skips this block and gets its lease back unchanged: the
    // time asked for is ignored and only a renewal moves the expiry. Otherwise the generation goes
    // up, which keeps lease ids distinct for a connection: "v1" gets lease-v1-1, and after that
    // expires lease-v1-2.
    if (!live_locked(e, at)) {
      ++e.generation;
      e.lease = client::NodeVPNAssignmentLease{
          .LeaseID = fmt::format("lease-{}-{}", it->first, e.generation),
          .OwnerNodeID = node,
          .LeaseGeneration = e.generation,
          .Status = "active",
          .RenewedAt = at,
          .ExpiresAt = at + std::chrono::seconds(ttl_of(req.TTLSeconds))};
    }
    // Reached by the owner's repeated acquire as well, so a line here does not always mean a new
    // lease.
    if (options_.log) {
      options_.log(fmt::format(
          "dev_control_plane_vpn event=lease node_id={} vpn_connection_id={} lease_id={}", node,
          it->first, e.lease->LeaseID));
    }
    auto lease = json::marshal(*e.lease);
    reply_json(w, 200, "{\"lease\":" + (lease ? *lease : std::string("null")) + "}");
  };
  h["vpn_lease_renew"] = [this](http::ResponseWriter& w, http::Request& r, const Params& p) {
    client::NodeVPNAssignmentLeaseRenewRequest req;
    auto body = r.read_body(kMaxBody);
    if (!body || !json::unmarshal(*body, req)) {
      reply_json(w, 400, error_body("invalid lease renew request"));
      return;
    }
    std::lock_guard lk(mu_);
    auto it = entries_.find(p.at("vpn_connection_id"));
    const Time at = now();
    // The order matters: the end check guards the iterator, and the live check guards the lease
    // dereferenced after it. An unknown connection, an expired lease, a wrong lease id and a wrong
    // node all get the same 409.
    if (it == entries_.end() || !live_locked(it->second, at) ||
        it->second.lease->LeaseID != p.at("lease_id") ||
        it->second.lease->OwnerNodeID != p.at("node_id")) {
      reply_json(w, 409, error_body("vpn assignment lease is not held by this node"));
      return;
    }
    // The new expiry counts from now and is not added to the old one, so a renewal can also
    // shorten a lease: granted for 300 s and renewed after 100 s for 60 s, it ends at 160 s. Id
    // and generation stay.
    it->second.lease->RenewedAt = at;
    it->second.lease->ExpiresAt = at + std::chrono::seconds(ttl_of(req.TTLSeconds));
    auto lease = json::marshal(*it->second.lease);
    reply_json(w, 200, "{\"lease\":" + (lease ? *lease : std::string("null")) + "}");
  };
  h["vpn_assignment_status"] = [this](http::ResponseWriter& w, http::Request& r, const Params& p) {
    client::NodeVPNAssignmentStatusRequest req;
    auto body = r.read_body(kMaxBody);
    if (!body || !json::unmarshal(*body, req)) {
      reply_json(w, 400, error_body("invalid vpn assignment status"));
      return;
    }
    std::lock_guard lk(mu_);
    auto it = entries_.find(p.at("vpn_connection_id"));
    if (it == entries_.end()) {
      reply_json(w, 404, error_body("vpn assignment not found"));
      return;
    }
    // Any node may report on a known connection, with or without the lease. Its new report
    // replaces its previous one, and the raw body is kept beside the parsed status.
    it->second.statuses[p.at("node_id")] = VPNAssignmentStatusReport{
        .node_id = p.at("node_id"), .observed_status = req.ObservedStatus, .body = *body};
    if (options_.log) {
      // Stays empty in the log line when the payload is absent, lacks the key or holds something
      // other than a string there.
      std::string transport;
      if (req.StatusPayload) {
        if (auto t = req.StatusPayload->find("relay_transport"); t != req.StatusPayload->end()) {
          if (auto doc = json::Document::parse(t->second.json())) {
            if (auto text = doc->root().as_string()) transport = *text;
          }
        }
      }
      options_.log(
          fmt::format("dev_control_plane_vpn event=status node_id={} vpn_connection_id={} "
                      "observed_status={} relay_transport={}",
                      p.at("node_id"), it->first, req.ObservedStatus, transport));
    }
    w.write_header(202);
  };
  return h;
}

}  // namespace qim::devcp
