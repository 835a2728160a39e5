// The cluster authority quorum descriptor and the hash that binds it to a
// node approval.
//
// Thread-safety: plain values and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/json.h"

namespace qim::authority {

struct QuorumMember {
  std::string NodeID;                // "node_id", omitted when empty
  std::string Role;                  // "role", omitted when empty
  std::string PublicKey;             // "public_key"
  std::string PublicKeyFingerprint;  // "public_key_fingerprint"
  std::vector<std::string> Scopes;   // "scopes", omitted when empty

  static constexpr std::string_view kGoType = "authority.QuorumMember";
  friend bool operator==(const QuorumMember&, const QuorumMember&) = default;
};

struct QuorumDescriptor {
  std::string SchemaVersion;  // "schema_version"
  std::string ClusterID;      // "cluster_id"
  std::string Epoch;          // "epoch"
  int64_t Threshold = 0;      // "threshold"
  // "members": null when absent, [] when present and empty.
  std::optional<std::vector<QuorumMember>> Members;

  static constexpr std::string_view kGoType = "authority.QuorumDescriptor";
  friend bool operator==(const QuorumDescriptor&, const QuorumDescriptor&) = default;
};

void write_json(json::Writer& w, const QuorumMember& m);
Status read_json(const json::Value& v, QuorumMember& m, const json::Scope& at);
void write_json(json::Writer& w, const QuorumDescriptor& q);
Status read_json(const json::Value& v, QuorumDescriptor& q, const json::Scope& at);

// HashRaw of the descriptor encoded with the keys and omission rules above:
// it covers the fields as decoded, never the received bytes, so unknown keys
// and an empty role (absent or "") hash alike. Should the encoding ever fail,
// the error is HashRaw's empty-payload error.
Result<std::string> QuorumDescriptorHash(const QuorumDescriptor& q);

}  // namespace qim::authority
