// VPN assignment status reports and the exit's DNS servers.
#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "internal/node/heartbeat/heartbeat.h"
#include "internal/node/vpn/vpn_assignment.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

namespace {

// Reported when an owned connection is not ready and the gateway has no error text of its own.
constexpr std::string_view kNotRunning = "vpn gateway runtime is not running";

const std::vector<std::string>& defaultResolverFiles() {
  static const std::vector<std::string> files = {"/run/systemd/resolve/resolv.conf",
                                                 "/etc/resolv.conf",
                                                 "/run/systemd/resolve/stub-resolv.conf"};
  return files;
}

// A plain IPv4 or IPv6 address (no prefix, zone or port) that is not
// loopback, unspecified or link-local unicast; IPv4-mapped addresses are
// judged as their IPv4 address.
bool usableDNSServer(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  unsigned char v4[4];
  unsigned char v6[16];
  if (::inet_pton(AF_INET, s.c_str(), v4) != 1) {
    if (::inet_pton(AF_INET6, s.c_str(), v6) != 1) return false;
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(v6, v6 + 12, mapped)) {
      std::copy(v6 + 12, v6 + 16, v4);
    } else {
      bool zero = true;
      for (unsigned char b : v6) zero = zero && b == 0;
      if (zero) return false;  // ::
      bool loopback = v6[15] == 1;
      for (int i = 0; i < 15; ++i) loopback = loopback && v6[i] == 0;
      if (loopback) return false;                                 // ::1
      // The prefix is ten bits long: the first byte and the top two bits of the second. The mask
      // thus covers fe80 to febf, while fec0 is outside.
      if (v6[0] == 0xfe && (v6[1] & 0xc0) == 0x80) return false;  // fe80::/10
      return true;
    }
  }
  if (v4[0] == 127) return false;
  if (v4[0] == 0 && v4[1] == 0 && v4[2] == 0 && v4[3] == 0) return false;
  if (v4[0] == 169 && v4[1] == 254) return false;
  return true;
}

// Duplicates are found by their trimmed text, not by the parsed address, so two spellings of one
// IPv6 address count as two servers. The caller keeps `seen` beside `out` for the length of one
// list.
void addUsable(std::vector<std::string>& out, std::set<std::string>& seen, std::string_view item) {
  const std::string s(strings::TrimSpace(item));
  if (!usableDNSServer(s)) return;
  if (!seen.insert(s).second) return;
  out.push_back(s);
}

std::vector<std::string> resolverFileServers(const std::string& path) {
  std::ifstream in(path);
  // A missing or unreadable file counts as one without servers, and the caller moves on to the
  // next.
  if (!in) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string first, second;
    // Fields after the second are ignored, and a "nameserver" line without an address is skipped.
    if (!(fields >> first >> second)) continue;
    if (first != "nameserver") continue;
    addUsable(out, seen, second);
  }
  return out;
}

}  // namespace

std::vector<std::string> normalizeDNSServers(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& v : values) addUsable(out, seen, v);
  return out;
}

std::vector<std::string> parseDNSServerList(std::string_view value) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::size_t start = 0;
  auto isSep = [](char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ',' || c == ';';
  };
  for (std::size_t i = 0; i <= value.size(); ++i) {
    if (i < value.size() && !isSep(value[i])) continue;
    if (i > start) addUsable(out, seen, value.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

std::vector<std::string> dnsServersFromRawPolicy(std::string_view raw) {
  if (strings::TrimSpace(raw).empty()) return {};
  auto doc = json::Document::parse(raw);
  if (!doc || doc->root().kind() != json::Kind::Object) return {};
  // The second key is tried when the first is absent, is not an array, or has no usable server.
  // The two lists are not merged.
  for (std::string_view key : {"dns_servers", "exit_dns_servers"}) {
    std::optional<json::Value> v;
    // Exact keys: the policy is read as a generic object.
    for (const json::Member& m : doc->root().members()) {
      // The loop does not stop at a match, so a repeated key counts with its last value.
      if (m.key.string_equals(key)) v = m.value;
    }
    if (!v || v->kind() != json::Kind::Array) continue;
    std::vector<std::string> values;
    for (json::Value item : v->items()) {
      // Entries that are not text are left out without voiding the rest of the list.
      if (auto s = item.as_string()) values.push_back(std::move(*s));
    }
    if (auto servers = normalizeDNSServers(values); !servers.empty()) return servers;
  }
  return {};
}

std::vector<std::string> exitDNSServersFrom(const std::vector<std::string>& resolverFiles) {
  for (const char* name : {"QIM_VPN_EXIT_DNS_SERVERS", "QIM_EXIT_DNS_SERVERS"}) {
    if (const char* v = std::getenv(name)) {
      if (auto servers = parseDNSServerList(v); !servers.empty()) return servers;
    }
  }
  for (const std::string& file : resolverFiles) {
    if (auto servers = resolverFileServers(file); !servers.empty()) return servers;
  }
  return {};
}

std::vector<std::string> exitDNSServers() { return exitDNSServersFrom(defaultResolverFiles()); }

// The sources are ranked, not merged: an assignment's own lists count only when this host offers
// no usable server.
std::vector<std::string> vpnAssignmentDNSServers(const client::NodeVPNAssignment& assignment) {
  if (auto servers = exitDNSServers(); !servers.empty()) return servers;
  if (auto servers = dnsServersFromRawPolicy(assignment.RoutePolicy.bytes); !servers.empty()) {
    return servers;
  }
  return dnsServersFromRawPolicy(assignment.TargetEndpoint.bytes);
}

// Builds the report from two facts, whether this node owns the lease and whether the gateway is
// ready for this connection: both give "assigned", ownership alone "blocked", neither
// "lease_required". A connection that is not enabled then overrides status and reason, but leaves
// the runtime fields as they were found.
vpnAssignmentStatus vpnAssignmentStatusFor(const state::Identity& identity,
                                           const client::NodeVPNAssignment& assignment,
                                           vpnruntime::Gateway& gateway) {
  const bool owned =
      assignment.ActiveLease && assignment.ActiveLease->OwnerNodeID == identity.NodeID;
  bool ready = false;
  std::string runtimeError;
  if (owned) {
    // Running means running for this connection: the one gateway serves
    // only the first owned assignment.
    ready = gateway.IsReadyForConnection(assignment.VPNConnectionID);
    runtimeError = gateway.Status().second;
    // The gateway may run without error for another connection; this one still needs an
    // explanation.
    if (runtimeError.empty() && !ready) runtimeError = std::string(kNotRunning);
  }
  std::string status = "lease_required";
  std::string reason = "eligible_candidate_waiting_for_active_lease";
  if (owned && ready) {
    status = "assigned";
    reason = "active_lease_owned_by_local_node";
  } else if (owned) {
    status = "blocked";
    reason = "vpn_gateway_runtime_unavailable";
  }
  // Placed after the ownership cases so that it wins over them.
  if (assignment.DesiredState != "enabled") {
    status = "blocked";
    reason = "vpn_connection_disabled";
  }
  json::Object p{
      {"schema_version", json::Any::of(std::string("qim.node_vpn_assignment_status.v1"))},
      {"assignment_reason", json::Any::of(assignment.AssignmentReason)},
      {"protocol_family", json::Any::of(assignment.ProtocolFamily)},
      {"runtime_available", json::Any::of(owned && ready)},
      {"packet_forwarding", json::Any::of(owned && ready)},
      {"reason", json::Any::of(reason)},
      {"native_vpn_runtime_note",
       json::Any::of(std::string(
           "experimental packet tunnel runtime is enabled for active linux gateway leases"))},
      {"gateway_interface", json::Any::of(std::string(vpnruntime::defaultGatewayInterfaceName))},
      {"gateway_vpn_cidr", json::Any::of(std::string(vpnruntime::defaultGatewayRouteCIDR))},
      {"relay_transport", json::Any::of(std::string("not_active_owner"))},
  };
  if (auto dns = vpnAssignmentDNSServers(assignment); !dns.empty()) {
    p["exit_dns_servers"] = json::Any::of(dns);
  }
  if (!runtimeError.empty()) p["runtime_error"] = json::Any::of(runtimeError);
  if (owned) {
    // One snapshot feeds both "relay_transport" and "gateway_runtime", so the two cannot disagree
    // within a report.
    json::Object snapshot = gateway.Snapshot();
    if (auto it = snapshot.find("transport"); it != snapshot.end()) {
      // The transport name is read back through its JSON text; if it is not a non-blank string,
      // the default "not_active_owner" stays.
      if (auto doc = json::Document::parse(it->second.json())) {
        if (auto text = doc->root().as_string(); text && !strings::TrimSpace(*text).empty()) {
          p["relay_transport"] = json::Any::of(*text);
        }
      }
    }
    p["gateway_runtime"] = json::Any::of(snapshot);
  }
  // Not tied to ownership: a lease held by another node is reported with its id, generation and
  // expiry too.
  if (assignment.ActiveLease) {
    p["active_lease_id"] = json::Any::of(assignment.ActiveLease->LeaseID);
    p["lease_generation"] = json::Any::of(assignment.ActiveLease->LeaseGeneration);
    // In the zone the control plane wrote it in.
    p["lease_expires_at"] = json::Any::of(assignment.ActiveLease->ExpiresAt.format_rfc3339());
  }
  return vpnAssignmentStatus{.ObservedStatus = status, .Payload = std::move(p)};
}

Status reportVPNAssignmentStatus(const Context& ctx, const client::Client& api,
                                 const state::Identity& identity, vpnruntime::Gateway& gateway) {
  if (identity.NodeID.empty() || identity.ClusterID.empty())
    return fail(ErrNodeIdentityNotApproved);
  // Asks anew because the upkeep pass may have acquired a lease since its own listing.
  auto assignments = api.NodeVPNAssignments(ctx, identity.ClusterID, identity.NodeID);
  if (!assignments) return fail(assignments.error());
  for (const client::NodeVPNAssignment& assignment : *assignments) {
    vpnAssignmentStatus s = vpnAssignmentStatusFor(identity, assignment, gateway);
    if (Status st = api.ReportNodeVPNAssignmentStatus(
            ctx, identity.ClusterID, identity.NodeID, assignment.VPNConnectionID,
            client::NodeVPNAssignmentStatusRequest{.ObservedStatus = s.ObservedStatus,
                                                   .StatusPayload = std::move(s.Payload),
                                                   .ObservedAt = Time::now().utc()});
        !st) {
      return st;
    }
  }
  // Reached only when no post failed, so the count is the number of reports accepted.
  if (!assignments->empty()) {
    logf("vpn assignment status reported: count={}", assignments->size());
  }
  return ok();
}

}  // namespace qim::node_agent
