// Hostile bodies for what the mesh reads from peers and clients: forwarded
// envelopes and their replies, VPN client packet batches, the service-channel
// authority header, the remote-workspace probe, and the peer records of the
// control plane's directory. Each must decode or fail with an error; what
// decodes writes back and reads again to the same record.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/fabric/fabric_quic_server.h"
#include "internal/fabric/fabric_route_planner.h"
#include "internal/mesh/production_transport.h"
#include "internal/mesh/remote_workspace_adapter_sessions.h"
#include "internal/mesh/remote_workspace_ingress.h"
#include "internal/mesh/server.h"
#include "internal/mesh/service_channel.h"
#include "internal/mesh/synthetic_quic_transport.h"
#include "internal/mesh/synthetic_runtime.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/meshproto/errors.h"
#include "internal/meshproto/peer_records.h"
#include "internal/meshproto/production_envelope.h"
#include "internal/meshproto/vpn_packet.h"
#include "internal/platform/encoding.h"
#include "internal/platform/mutation_test_util.h"

namespace qim::mesh {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One fixed instant serves the seeds and the validation below, so neither depends on the clock.
// The second argument is nonzero so that times also carry a part below the second through the
// write and read checks.
const Time kNow = Time::from_unix(1781510400, 250000000);

Bytes bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

template <class Rec>
Bytes marshalled(const Rec& rec) {
  // A seed that cannot be written fails the test but still gives empty bytes, so the failed result
  // is never dereferenced. EXPECT is needed here because ASSERT cannot be used in a function that
  // returns a value.
  auto text = json::marshal(rec);
  EXPECT_TRUE(text) << text.error().message();
  return text ? bytesOf(*text) : Bytes{};
}

// A record that was read writes out and reads back to itself.
template <class Rec>
void expectRewrites(const Rec& rec) {
  // Records are compared, not texts: a damaged body may decode and still differ from what the
  // writer produces, so only the record's own text has to read back to an equal record.
  auto text = json::marshal(rec);
  if (!text) return;  // a value the writer refuses (a year outside 0..9999)
  Rec again;
  // The second read is strict even where the first was not: the writer's own output has to satisfy
  // the strict reader too.
  auto st = json::unmarshal(*text, again, {.strict = true});
  // ASSERT leaves only this helper, and the calling check runs on. The test loop is what notices
  // the failure and stops.
  ASSERT_TRUE(st) << st.error().message() << " in " << *text;
  ASSERT_TRUE(again == rec) << *text;
}

// A row for a record read with the plain JSON reader.
template <class Rec>
std::function<void(std::string_view, int&)> readsRecord() {
  return [](std::string_view in, int& decoded) {
    // A fresh record for each input, so nothing read from an earlier body can make a later one
    // look decoded.
    Rec rec;
    if (!json::unmarshal(in, rec)) return;
    ++decoded;
    expectRewrites(rec);
  };
}

// Built by the production constructor rather than by hand, so the seed starts as an envelope the
// code itself makes. The second packet holds bytes that are not valid UTF-8, which the payload has
// to carry unharmed.
ProductionEnvelope vpnEnvelope() {
  auto env = NewProductionVPNPacketBatchEnvelope({.RouteID = "r1",
                                                  .ClusterID = "cluster-1",
                                                  .SourceNodeID = "node-a",
                                                  .DestinationNodeID = "node-b",
                                                  .CurrentHopNodeID = "node-b",
                                                  .NextHopNodeID = "node-b",
                                                  .RoutePath = {"node-a", "node-b"},
                                                  .VPNConnectionID = "vpn-1",
                                                  .Direction = "client_to_gateway",
                                                  .Packets = {{0x45, 0x00}, {0xff, 0xfe, 0xfd}},
                                                  .Now = kNow});
  EXPECT_TRUE(env) << env.error().message();
  return env ? *env : ProductionEnvelope{};
}

// One decoder under test. Bodies are made by damaging the seeds, and check gets each one with a
// running count, which it raises when the body decodes. A plain refusal is not a failure; a check
// fails only through its own assertions.
struct FuzzCase {
  std::string name;
  std::vector<Bytes> seeds;
  std::function<void(std::string_view, int&)> check;
};

// The table is built once per test run. Its checks outlive this function, so what they need from
// it is captured by copy, as with by; a reference would dangle once the table is returned.
std::vector<FuzzCase> cases() {
  const ProductionEnvelope env = vpnEnvelope();
  const PeerIdentity by{.ClusterID = "cluster-1", .NodeID = "node-b"};
  // Sizes 4, 1 and 300: the last is past 255, the most a single byte can count, so lengths wider
  // than one byte are exercised as well.
  const std::vector<VPNPacket> packets = {{0x45, 0, 0, 20}, {1}, VPNPacket(300, 0x11)};

  fabricServiceChannelLeaseAuthorityPayload lease{
      .SchemaVersion = "qim.fabric_service_channel_lease_authority.v1",
      .ChannelID = "ch-1",
      .ClusterID = "cluster-1",
      .ResourceID = "res-1",
      .ServiceClass = "vpn",
      .AllowedChannels = {"vpn_packet"},
      .FencingEpoch = 3,
      .ExpiresAt = kNow,
      .PrimaryRoute = {.RouteID = "r1", .Status = "ok"}};
  const Bytes leaseJSON = marshalled(lease);

  const std::string frame =
      R"({"channel":"input","direction":"client_to_adapter","payload_encoding":"base64","payload_length":12})";
  // The first frame states its payload encoding and length and the second leaves them out, so
  // damage starts from both shapes.
  const std::string probe =
      R"({"schema_version":"qim.remote_workspace_frame_batch.v1","probe_only":true,)"
      R"("service_class":"remote_workspace","channel_class":"interactive",)"
      R"("adapter_contract_id":"contract-7","frames":[)" +
      frame + R"(,{"channel":"display","direction":"adapter_to_client"}]})";

  return {
      {"production envelope",
       {marshalled(env)},
       [by](std::string_view in, int& decoded) {
         ProductionEnvelope e;
         if (!json::unmarshal(in, e)) return;
         ++decoded;
         (void)ValidateProductionEnvelope(by, e, kNow);
         (void)NewProductionEnvelopeObservation(e, kNow);
         // Packets travel as base64 text, which is longer than the bytes it stands for, so their
         // total can never pass the body's size. The seed's packets of 2 and 3 bytes take 4
         // characters each: 5 bytes from 8 characters.
         if (auto batch = DecodeProductionVPNPacketBatch(e)) {
           std::size_t bytes = 0;
           for (const auto& p : batch->Packets) bytes += p.size();
           ASSERT_LE(bytes, in.size());
         }
         expectRewrites(e);
       }},
      {"production forward reply",
       {marshalled(quicProductionForwardResponse{
            .Result = {.Accepted = true, .Delivered = true, .By = by, .MessageID = "m1", .RouteID = "r1"}}),
        marshalled(quicProductionForwardResponse{.Error = "peer gone"})},
       [](std::string_view in, int& decoded) {
         auto r = decodeQUICProductionForwardResponse(encoding::as_bytes(in));
         if (!r) return;
         ++decoded;
         expectRewrites(*r);
       }},
      {"synthetic forward reply",
       {marshalled(quicSyntheticForwardResponse{
           .Envelope = {.ProtocolVersion = "mesh-control-v1", .RouteID = "r1", .From = by, .To = by,
                        .Channel = "fabric_control", .MessageType = "fabric.probe", .TTL = 3,
                        .Visited = {"node-a"}, .Sequence = 9, .SentAt = kNow,
                        .Payload = json::Raw(R"({"probe_id":"p1"})")}})},
       [](std::string_view in, int& decoded) {
         auto r = decodeQUICSyntheticForwardResponse(encoding::as_bytes(in));
         if (!r) return;
         ++decoded;
         expectRewrites(*r);
       }},
      {"vpn client packet batch",
       {bytesOf(encodeVPNIngressPacketBatch(packets))},
       [](std::string_view in, int& decoded) {
         auto batch = decodeVPNIngressPacketBatch(in);
         if (!batch) {
           // The kind of error is part of the contract here: every refused batch has to be
           // reported as an invalid envelope, whatever was damaged.
           ASSERT_TRUE(is(batch.error(), ErrForwardEnvelopeInvalid)) << batch.error().message();
           return;
         }
         ++decoded;
         ASSERT_FALSE(batch->empty());
         // Stricter than the record checks: encoding the batch again has to give the input byte
         // for byte. A decoder that ignored trailing bytes or took a second spelling of the same
         // batch would fail here.
         ASSERT_EQ(encodeVPNIngressPacketBatch(*batch), in);
       }},
      {"service channel authority header",
       {bytesOf(encoding::base64_encode(leaseJSON, encoding::Base64::RawUrl)),
        bytesOf(encoding::base64_encode(leaseJSON, encoding::Base64::Std)), leaseJSON},
       [](std::string_view in, int& decoded) {
         auto bytes = decodeHeaderJSON(in);
         // This step refuses nothing but an empty header. Text that is not the expected JSON still
         // comes back as bytes, and the strict read below turns it away.
         ASSERT_EQ(bytes.has_value(), !in.empty());
         if (!bytes) return;
         // Base64 turns 4 characters into at most 3 bytes, and a header that is plain JSON, like
         // the third seed, has no reason to grow, so the result is never longer than the input.
         ASSERT_LE(bytes->size(), in.size());
         fabricServiceChannelLeaseAuthorityPayload l;
         if (!json::unmarshal(*bytes, l, {.strict = true})) return;
         ++decoded;
         (void)validateFabricServiceChannelDataPlaneContract(l.DataPlane, "vpn_packet");
         expectRewrites(l);
       }},
      {"remote workspace frame batch probe",
       {bytesOf(probe)},
       [](std::string_view in, int& decoded) {
         auto p = validateRemoteWorkspaceFrameBatchProbe(in, "interactive");
         if (p) {
           ++decoded;
           // An accepted probe has to respect the frame limit, however many frames the damaged
           // body lists.
           ASSERT_LE(p->Frames.size(), maxRemoteWorkspaceProbeFrames);
         }
       }},
      {"service channel introspection reply",
       {marshalled(fabricServiceChannelIntrospectionResponse{
           .Introspection = {.Allowed = true, .SelectedEntryNodeID = "node-b",
                             .AllowedChannels = {"vpn_packet"}, .PreferredRouteID = "r1",
                             .PrimaryRoute = {.RouteID = "r1", .Status = "ok"}, .ExpiresAt = kNow}})},
       readsRecord<fabricServiceChannelIntrospectionResponse>()},
      {"synthetic test-service request",
       {marshalled(SyntheticTestServiceRequest{.RequestID = "q1", .OrganizationID = "o1",
                                               .ServiceType = "echo", .Payload = "hi", .SentAt = kNow})},
       [](std::string_view in, int& decoded) {
         auto r = decodeTestServiceRequest(json::Raw(std::string(in)));
         if (!r) return;
         ++decoded;
         expectRewrites(*r);
       }},
      {"request paths",
       {bytesOf("/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets/ws"),
        bytesOf("/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/v1/packets/"),
        bytesOf("/api/v1/clusters/c1/fabric/service-channels/ch1/remote-workspaces/r1/streams/Interactive"),
        bytesOf("/mesh/v1/remote-workspace/adapter-sessions/s-1/mailbox/consumers")},
       [](std::string_view in, int& decoded) {
         // Identifiers are pieces of the path.
         auto within = [&](std::size_t n) { ASSERT_LE(n, in.size()); };
         // Each parser sees every input, so one path may raise the count more than once if several
         // accept it.
         for (auto parse : {parseVPNClientPacketPath, parseVPNClientPacketWebSocketPath,
                            parseFabricServiceChannelVPNPacketPath,
                            parseFabricServiceChannelVPNPacketWebSocketPath}) {
           if (auto p = parse(in)) {
             ++decoded;
             // The identifiers are separate pieces of the path, so even their sum has to fit: c1,
             // ch1 and v1 together make 7 characters. A parser that returned overlapping pieces
             // could break this.
             within(p->ClusterID.size() + p->ChannelID.size() + p->VPNConnectionID.size());
           }
         }
         if (auto p = parseFabricServiceChannelRemoteWorkspacePath(in)) {
           ++decoded;
           within(p->ClusterID.size() + p->ChannelID.size() + p->ResourceID.size() + p->StreamClass.size());
         }
         for (auto parse : {parseRemoteWorkspaceAdapterSessionMailboxPath,
                            parseRemoteWorkspaceAdapterSessionMailboxConsumersPath,
                            parseRemoteWorkspaceAdapterSessionMailboxPreflightPath,
                            parseRemoteWorkspaceAdapterSessionControlPath}) {
           if (auto id = parse(in)) {
             ++decoded;
             within(id->size());
             // A slash in the id would mean that the parser had swallowed a further path segment.
             ASSERT_EQ(id->find('/'), std::string::npos);
           }
         }
       }},
      {"endpoint candidate metadata",
       {bytesOf(R"({"local_segment_id":"s1","nat_group_id":"g","relay_node_id":"node-b",)"
                R"("relay_endpoint":"198.18.0.2:19443","via_node_id":"v","stun_server":"x","ice_foundation":"1"})")},
       [](std::string_view in, int& decoded) {
         auto md = decodeFabricCandidateMetadata(json::Raw(std::string(in)));
         // This decoder returns a plain record and no error, so a record equal to the default is
         // the only sign that nothing was read. Such inputs are not counted.
         if (md == FabricCandidateMetadata{}) return;
         ++decoded;
         ASSERT_LE(md.RelayNodeID.size() + md.RelayEndpoint.size() + md.LocalSegmentID.size(), in.size());
       }},
      {"peer rendezvous lease",
       {marshalled(PeerRendezvousLease{.LeaseID = "l1", .PeerNodeID = "node-c", .RelayNodeID = "node-b",
                                       .RelayEndpoint = "198.18.0.2:19443", .Transport = "quic",
                                       .RouteIDs = {"r1"}, .Priority = 5, .IssuedAt = kNow,
                                       .ExpiresAt = kNow, .Metadata = json::Raw(R"({"k":[1,2]})")})},
       readsRecord<PeerRendezvousLease>()},
      {"peer directory entry",
       {marshalled(PeerDirectoryEntry{.NodeID = "node-c", .RouteIDs = {"r1", "r2"}, .EndpointCount = 2,
                                      .ConnectivityModes = {"direct"}, .RecoverySeed = true})},
       readsRecord<PeerDirectoryEntry>()},
      {"peer recovery seed",
       {marshalled(PeerRecoverySeed{.NodeID = "node-c", .Endpoint = "198.18.0.3:19443", .Transport = "quic",
                                    .Priority = -1, .LastVerifiedAt = kNow, .Metadata = json::Raw("null")})},
       readsRecord<PeerRecoverySeed>()},
      {"peer health message",
       {marshalled(HealthMessage{.ProtocolVersion = "mesh-control-v1", .From = by, .To = by,
                                 .ObservedAt = kNow, .LinkStatus = "up", .LatencyMs = 0})},
       readsRecord<HealthMessage>()},
  };
}

TEST(MeshDecodeFuzz, HostileBodiesDecodeOrFailCleanly) {
  for (const FuzzCase& c : cases()) {
    SCOPED_TRACE(c.name);
    // Each case starts its own mutator from the same constant, so its inputs do not depend on the
    // cases before it, and adding or moving a case leaves the others as they were.
    fuzz::Mutator m(0x6d657368);
    int decoded = 0;
    for (int iter = 0; iter < 2000; ++iter) {
      const std::string in = m.nextText(c.seeds);
      // An ASSERT inside a check returns only from that check, so without this wrapper the loop
      // would carry on. It ends the whole test at the first bad input and prints that input, with
      // unprintable bytes escaped.
      ASSERT_NO_FATAL_FAILURE(c.check(in, decoded)) << "iteration " << iter << " input "
                                                    << ::testing::PrintToString(in);
    }
    // Enough damaged bodies still decode for the rewrite checks to count.
    EXPECT_GT(decoded, 40);
  }
}

}  // namespace
}  // namespace qim::mesh
