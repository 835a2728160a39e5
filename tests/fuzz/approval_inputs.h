// The enrollment approval decoders a hostile input goes through, shared by
// the AFL++ harness and the randomised unit test: the bootstrap poll reply
// as the client decodes it, the verification of its bootstrap, the signed
// approval payload, the quorum descriptor with its hash, and the join
// request envelope. None may crash, whatever the bytes.
#pragma once

#include <string>
#include <string_view>

#include "internal/authority/quorum.h"
#include "internal/client/enrollment_records.h"
#include "internal/node/authority/enrollment.h"
#include "internal/node/authority/enrollment_verify.h"

namespace qim::fuzz {

inline void decodeApprovalInputs(std::string_view in) {
  client::EnrollmentBootstrapResponse reply;
  if (json::unmarshal(in, reply) && reply.Bootstrap) {
    state::Identity id;
    id.ClusterID = reply.Bootstrap->ClusterID;
    id.NodeFingerprint = "qim-node-fp_fuzz";
    id.PendingJoinRequestID = "jr-fuzz";
    (void)node_agent::verifyEnrollmentBootstrap(*reply.Bootstrap, id, config::Config{});
  }
  node_agent::nodeApprovalAuthorityPayload payload;
  (void)json::unmarshal(in, payload, {.strict = true});
  authority::QuorumDescriptor quorum;
  if (json::unmarshal(in, quorum, {.strict = true})) (void)authority::QuorumDescriptorHash(quorum);
  (void)node_agent::parseJoinRequestID(json::Raw(std::string(in)));
}

}  // namespace qim::fuzz
