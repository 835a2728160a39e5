// JSON of the peer directory entries, recovery seeds and rendezvous leases.
#include "internal/meshproto/peer_records.h"
#include "internal/meshproto/record_fields.h"

namespace qim::mesh {

// R is the const record when writing and the mutable one when reading, so a single list serves
// both. These templates are static, so other source files reach them only through the write_json
// and read_json functions below.
template <detail::RecordOf<PeerDirectoryEntry> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v.omitempty("route_ids", r.RouteIDs);
  // A plain call writes the key whatever the value, so a count of 0 still appears, while an empty
  // route_ids leaves no key.
  v("endpoint_count", r.EndpointCount);
  v("candidate_count", r.CandidateCount);
  v.omitempty("connectivity_modes", r.ConnectivityModes);
  v("recovery_seed", r.RecoverySeed);
}

template <detail::RecordOf<PeerRecoverySeed> R, class V>
static void fields(R& r, V& v) {
  v("node_id", r.NodeID);
  v("endpoint", r.Endpoint);
  v("transport", r.Transport);
  v.omitempty("connectivity_mode", r.ConnectivityMode);
  v.omitempty("region", r.Region);
  v("priority", r.Priority);
  // Optional here, unlike the lease's issued_at and expires_at, which are always written.
  v.omitempty("last_verified_at", r.LastVerifiedAt);
  v.omitempty("metadata", r.Metadata);
}

template <detail::RecordOf<PeerRendezvousLease> R, class V>
static void fields(R& r, V& v) {
  v("lease_id", r.LeaseID);
  v("peer_node_id", r.PeerNodeID);
  v("relay_node_id", r.RelayNodeID);
  v("relay_endpoint", r.RelayEndpoint);
  v("transport", r.Transport);
  v.omitempty("connectivity_mode", r.ConnectivityMode);
  v.omitempty("route_ids", r.RouteIDs);
  v.omitempty("allowed_channels", r.AllowedChannels);
  v("priority", r.Priority);
  // Written even when false, so a reader of the JSON sees the restriction stated either way.
  v("control_plane_only", r.ControlPlaneOnly);
  v("issued_at", r.IssuedAt);
  v("expires_at", r.ExpiresAt);
  // Reason and metadata leave no key when empty, so their absence and an empty value look the same
  // in the output.
  v.omitempty("reason", r.Reason);
  v.omitempty("metadata", r.Metadata);
}

void write_json(json::Writer& w, const PeerDirectoryEntry& r) { detail::writeFields(w, r); }
// Reading can fail and reports it through the Status, while writing has no failure result. The
// record name passed along has to match the type being read.
Status read_json(const json::Value& v, PeerDirectoryEntry& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "PeerDirectoryEntry");
}
void write_json(json::Writer& w, const PeerRecoverySeed& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, PeerRecoverySeed& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "PeerRecoverySeed");
}
void write_json(json::Writer& w, const PeerRendezvousLease& r) { detail::writeFields(w, r); }
Status read_json(const json::Value& v, PeerRendezvousLease& r, const json::Scope& at) {
  return detail::readFields(v, r, at, "PeerRendezvousLease");
}

}  // namespace qim::mesh
