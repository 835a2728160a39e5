// Records of enrollment: the join request, the bootstrap poll and the
// approved node's bootstrap with its cluster authority.
//
// JSON rules shared by every record of this package: keys in the order the
// fields are declared; fields marked "omitempty" are left out when false, 0,
// empty text, absent, or an empty list or map (a time is always written,
// the zero time as "0001-01-01T00:00:00Z"); an absent std::optional list, map
// or raw value that is not marked is written as null. Decoding skips unknown
// keys, matches keys exactly or else without regard to ASCII case, treats
// null as absent (a raw value keeps a received null as the bytes "null"),
// and fails on a wrong JSON type, a number that does not fit its field
// (1.5 or 1e2 for an integer, -1 for an unsigned one) or a time that is not
// RFC 3339 text, with Go's error texts.
//
// Every record has write_json/read_json (found by argument-dependent lookup)
// so json::marshal and json::unmarshal work on it directly.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json.h"
#include "internal/platform/time.h"

namespace qim::client {

// Body of Enroll.
struct EnrollRequest {
  static constexpr std::string_view kGoType = "client.EnrollRequest";
  std::string ClusterID{};                              // "cluster_id"
  std::string JoinToken{};                              // "join_token"
  std::string NodeName{};                               // "node_name"
  std::string NodeFingerprint{};                        // "node_fingerprint"
  std::string PublicKey{};                              // "public_key"
  std::optional<json::Object> ReportedCapabilities{};   // "reported_capabilities", null when absent
  std::optional<json::Object> ReportedFacts{};          // "reported_facts", null when absent
  std::optional<std::vector<std::string>> RequestedRoles{};  // "requested_roles", null when absent
  bool operator==(const EnrollRequest&) const = default;
};

// Reply of Enroll.
struct EnrollResponse {
  static constexpr std::string_view kGoType = "client.EnrollResponse";
  std::string Status{};     // "status"
  json::Raw JoinRequest{};  // "join_request"
  bool operator==(const EnrollResponse&) const = default;
};

// Body of BootstrapEnrollment.
struct EnrollmentBootstrapRequest {
  static constexpr std::string_view kGoType = "client.EnrollmentBootstrapRequest";
  std::string ClusterID{};        // "cluster_id"
  std::string NodeFingerprint{};  // "node_fingerprint"
  std::string PublicKey{};        // "public_key"
  bool operator==(const EnrollmentBootstrapRequest&) const = default;
};

// The cluster authority as the control plane describes it.
struct ClusterAuthorityDescriptor {
  static constexpr std::string_view kGoType = "client.ClusterAuthorityDescriptor";
  std::string SchemaVersion{};         // "schema_version" ("qim.cluster_authority.v1" when valid)
  std::string ClusterID{};             // "cluster_id"
  std::string AuthorityState{};        // "authority_state"
  std::string KeyAlgorithm{};          // "key_algorithm" ("ed25519" when valid)
  std::string PublicKey{};             // "public_key" (Ed25519 key, base64)
  std::string PublicKeyFingerprint{};  // "public_key_fingerprint"
  Time CreatedAt{};                    // "created_at"
  Time UpdatedAt{};                    // "updated_at"
  bool operator==(const ClusterAuthorityDescriptor&) const = default;
};

// A detached signature as received; SignedAt is not checked.
struct ClusterSignature {
  static constexpr std::string_view kGoType = "client.ClusterSignature";
  std::string SchemaVersion{};   // "schema_version"
  std::string Algorithm{};       // "algorithm"
  std::string KeyFingerprint{};  // "key_fingerprint"
  std::string Signature{};       // "signature"
  Time SignedAt{};               // "signed_at"
  bool operator==(const ClusterSignature&) const = default;
};

// The approved node's bootstrap.
struct NodeBootstrap {
  static constexpr std::string_view kGoType = "client.NodeBootstrap";
  std::string NodeID{};                                          // "node_id"
  std::string ClusterID{};                                       // "cluster_id"
  std::string IdentityStatus{};                                  // "identity_status"
  std::optional<json::Object> Certificate{};                     // "certificate", null when absent
  std::string HeartbeatEndpoint{};                               // "heartbeat_endpoint"
  std::optional<ClusterAuthorityDescriptor> ClusterAuthority{};  // "cluster_authority", omitempty
  json::Raw ClusterAuthorityQuorum{};                            // "cluster_authority_quorum", omitempty
  json::Raw AuthorityPayload{};                                  // "authority_payload", omitempty
  std::optional<ClusterSignature> AuthoritySignature{};          // "authority_signature", omitempty
  bool operator==(const NodeBootstrap&) const = default;
};

// Reply of BootstrapEnrollment.
struct EnrollmentBootstrapResponse {
  static constexpr std::string_view kGoType = "client.EnrollmentBootstrapResponse";
  std::string Status{};                      // "status"
  json::Raw JoinRequest{};                   // "join_request"
  std::optional<NodeBootstrap> Bootstrap{};  // "node_bootstrap", omitempty
  bool operator==(const EnrollmentBootstrapResponse&) const = default;
};

void write_json(json::Writer& w, const EnrollRequest& r);
Status read_json(const json::Value& v, EnrollRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const EnrollResponse& r);
Status read_json(const json::Value& v, EnrollResponse& r, const json::Scope& at);
void write_json(json::Writer& w, const EnrollmentBootstrapRequest& r);
Status read_json(const json::Value& v, EnrollmentBootstrapRequest& r, const json::Scope& at);
void write_json(json::Writer& w, const ClusterAuthorityDescriptor& r);
Status read_json(const json::Value& v, ClusterAuthorityDescriptor& r, const json::Scope& at);
void write_json(json::Writer& w, const ClusterSignature& r);
Status read_json(const json::Value& v, ClusterSignature& r, const json::Scope& at);
void write_json(json::Writer& w, const NodeBootstrap& r);
Status read_json(const json::Value& v, NodeBootstrap& r, const json::Scope& at);
void write_json(json::Writer& w, const EnrollmentBootstrapResponse& r);
Status read_json(const json::Value& v, EnrollmentBootstrapResponse& r, const json::Scope& at);

}  // namespace qim::client
