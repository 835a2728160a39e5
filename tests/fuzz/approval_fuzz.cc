// AFL++ harness for the enrollment approval decoders (built only by
// scripts/fuzz): the bootstrap poll reply as the client decodes it, the
// verification of its bootstrap, the signed approval payload, the quorum
// descriptor with its hash, and the join request envelope. None may crash,
// whatever the bytes.
#include <string>
#include <string_view>

#include "cmd/qim-node-agent/enrollment.h"
#include "cmd/qim-node-agent/enrollment_verify.h"
#include "internal/authority/quorum.h"
#include "internal/client/enrollment_records.h"
#include "tests/fuzz/afl_harness.h"

void fuzz_one(std::string_view in) {
  using namespace qim;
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

QIM_FUZZ_MAIN()
