// AFL++ harness for what VPN clients send the node over HTTP (built only by
// scripts/fuzz): the packet batch body (decodeVPNIngressPacketBatch, which
// also decodes every binary message of the WebSocket mode) and the
// service-channel authority header with the lease it carries.
//
// Besides "never crash": a batch that decodes encodes back to the same bytes;
// any non-empty header value decodes to some bytes; a lease or introspection
// reply that parses is written and parsed again without error.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/mesh/service_channel.h"
#include "internal/mesh/vpn_packet_http.h"
#include "tests/fuzz/afl_harness.h"

namespace mesh = qim::mesh;

template <class Rec>
void reparse(const Rec& rec) {
  auto text = qim::json::marshal(rec);
  if (!text) return;  // a value the writer refuses (a year outside 0..9999)
  Rec again;
  if (!qim::json::unmarshal(*text, again, {.strict = true})) {
    std::fprintf(stderr, "written record does not parse back\n");
    std::abort();
  }
}

void fuzz_one(std::string_view in) {
  if (auto batch = mesh::decodeVPNIngressPacketBatch(in)) {
    if (batch->empty() || mesh::encodeVPNIngressPacketBatch(*batch) != in) {
      std::fprintf(stderr, "batch does not encode back to its body\n");
      std::abort();
    }
  }

  auto bytes = mesh::decodeHeaderJSON(in);
  if (in.empty() != !bytes) std::abort();
  if (!bytes) return;
  mesh::fabricServiceChannelLeaseAuthorityPayload lease;
  if (qim::json::unmarshal(*bytes, lease, {.strict = true})) {
    (void)mesh::validateFabricServiceChannelDataPlaneContract(lease.DataPlane, "vpn_packet");
    reparse(lease);
  }
  mesh::fabricServiceChannelIntrospectionResponse reply;
  if (qim::json::unmarshal(*bytes, reply)) reparse(reply);
}

QIM_FUZZ_MAIN()
