// The remote-workspace service-channel route over loopback HTTP: signed
// leases made with a test key, every probe check with its exact answer, the
// adapter session id, the hand-off to a recording sink and the
// adapter-session API's mount.
#include "internal/mesh/remote_workspace_ingress.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/mesh/http_surface_test_util.h"
#include "internal/platform/crypto.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;

// Stops at the resource, so cases can append their own stream class; kStream is the usual complete
// path.
const std::string kBase = "/api/v1/clusters/c1/fabric/service-channels/ch1/remote-workspaces/rw1";
const std::string kStream = kBase + "/streams/interactive";
// Sent in clear in the token header, while the lease carries only its hash.
const std::string kToken = "qim_svc_rw";

// Records every delivery; answers a fixed receipt or a scripted error.
class RecordingSink : public RemoteWorkspaceFrameSink {
 public:
  Result<RemoteWorkspaceFrameBatchDeliveryReceipt> AcceptRemoteWorkspaceFrameBatchProbe(
      const Context&, const RemoteWorkspaceFrameBatchDelivery& d) override {
    std::lock_guard lk(mu_);
    // Stored before the refusal is looked at, so a refused batch still shows up in deliveries().
    // It also makes the sequence in the receipt start at 1, as the size is read after the push.
    deliveries_.push_back(d);
    if (refuse_) return std::unexpected(Error(*refuse_));
    // Apart from the sequence, the receipt echoes the delivery or holds fixed values, including
    // the time, so tests can compare its JSON exactly. The capacity of 8 is only reported and
    // limits nothing here.
    return RemoteWorkspaceFrameBatchDeliveryReceipt{
        .SchemaVersion = "qim.remote_workspace_frame_batch_delivery.v1",
        .Sink = "recording",
        .Accepted = true,
        .ProbeOnly = true,
        .ServiceClass = d.ServiceClass,
        .ChannelClass = d.ChannelClass,
        .AdapterSessionID = d.AdapterSessionID,
        .FrameCount = static_cast<std::int64_t>(d.Frames.size()),
        .QueueCapacity = 8,
        .AcceptedFrames = static_cast<std::int64_t>(d.Frames.size()),
        .AckedFrames = static_cast<std::int64_t>(d.Frames.size()),
        .DeliverySequence = static_cast<std::int64_t>(deliveries_.size()),
        .DeliveredAt = "2026-12-15T10:00:00Z"};
  }
  // Stays in force for later deliveries as well; there is no call that clears it.
  void refuse(std::string text) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(text);
  }
  // Returns a copy made under the lock, so the caller can index it while requests may still
  // arrive.
  std::vector<RemoteWorkspaceFrameBatchDelivery> deliveries() const {
    std::lock_guard lk(mu_);
    return deliveries_;
  }

 private:
  // Mutable so that the const deliveries() can lock it.
  mutable std::mutex mu_;
  std::vector<RemoteWorkspaceFrameBatchDelivery> deliveries_;
  std::optional<std::string> refuse_;
};

// A sink that also ends sessions.
class ControllingSink : public RecordingSink, public RemoteWorkspaceFrameSinkSessionControl {
 public:
  // Accepts any action but "explode", which is the scripted failure, and echoes id, action and
  // reason. The given time is ignored in favour of a fixed one, again for exact comparison. This
  // class adds session control only, no session list and no mailbox, and the mount test relies on
  // that.
  Result<RemoteWorkspaceAdapterSessionControlResult> ControlAdapterSession(std::string_view action,
                                                                           std::string_view id,
                                                                           std::string_view reason,
                                                                           const Time&) override {
    if (action == "explode") return std::unexpected(Error("unsupported adapter session action"));
    return RemoteWorkspaceAdapterSessionControlResult{
        .SchemaVersion = "qim.remote_workspace_adapter_session_control.v1",
        .AdapterRuntimeID = "rt",
        .AdapterSessionID = std::string(id),
        .Action = std::string(action),
        .Accepted = true,
        .SessionState = "closed",
        .Reason = std::string(reason),
        .ControlledAt = "2026-12-15T10:00:00Z"};
  }
};

// The extra text is spliced in raw after the direction, so it must begin with a comma. Being raw,
// it can also hold a value of the wrong type, such as a quoted payload length.
std::string frame(std::string channel, std::string direction, std::string extra = "") {
  return "{\"channel\":" + jsonString(channel) + ",\"direction\":" + jsonString(direction) + extra +
         "}";
}

// A given head replaces only the schema, probe flag and service class; channel class, contract id
// and frames are appended in any case. It must have no trailing comma.
std::string probe(std::vector<std::string> frames, std::string channelClass = "interactive",
                  std::string head = "") {
  std::string list;
  for (const auto& f : frames) list += (list.empty() ? "" : ",") + f;
  // The default service class is padded and in mixed case, so each probe with the default head
  // also exercises trimming and folding.
  if (head.empty()) {
    head =
        "\"schema_version\":\"qim.remote_workspace_frame_batch.v1\",\"probe_only\":true,"
        "\"service_class\":\" Remote_Workspace \"";
  }
  return "{" + head + ",\"channel_class\":" + jsonString(channelClass) +
         ",\"adapter_contract_id\":\"contract-7\",\"frames\":[" + list + "]}";
}

// The smallest accepted batch, for tests where the frames do not matter.
std::string displayProbe() { return probe({frame("display", "adapter_to_client")}); }

// Used to sit on either side of the frame limit, with 32 and 33 copies.
std::vector<std::string> repeat(int n, const std::string& f) { return std::vector(n, f); }

// Holds one signing key per test. The server gets its public half and headers() signs with the
// private half, so leases are admitted by the normal check. A test calls serve() before it posts
// anything.
class RemoteWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto k = authority::Ed25519Signer::generate();
    ASSERT_TRUE(k);
    key.emplace(*k);
  }
  // Returned by value and without a sink, so a test can set the members it cares about before
  // passing it to serve(). Left as it is, an accepted probe ends as "validated_probe_only".
  Server server() {
    return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                  .FabricServiceChannelLogger = records.logger(),
                  .VPNPacketIngress = std::make_shared<RecordingIngress>(),
                  .ClusterAuthorityPublicKey = key->public_key_base64()};
  }
  // A further call replaces the running loopback, which lets one test go through several server
  // setups.
  void serve(Server s) { loop = std::make_unique<Loopback>(surfaceHandler(std::move(s))); }

  // The default route id is padded on purpose: tests expect "rt-9" in the session id and the
  // delivery, which shows that the spaces are gone by then.
  std::string lease(std::string route = " rt-9 ") const {
    LeaseDraft d;
    // Values are raw JSON text, so strings bring their own quotes.
    d.set("schema_version", "\"qim.fabric_service_channel_lease_authority.v1\"");
    d.set("channel_id", "\"ch1\"");
    d.set("cluster_id", "\"c1\"");
    d.set("resource_id", "\"rw1\"");
    d.set("service_class", "\"remote_workspace\"");
    d.set("status", "\"active\"");
    // Names the node set in server(), so the lease is meant for the node that serves the request.
    d.set("selected_entry_node_id", "\"n1\"");
    // Includes "ws", so the refusal of a "WS" stream cannot be put down to a lease that does not
    // list it.
    d.set("allowed_channels", "[\"interactive\",\"control\",\"ws\"]");
    d.set("token_hash", jsonString(fabricServiceChannelTokenHash(kToken)));
    // Taken from the current time, so the text of a lease can differ from one call to the next.
    d.set("expires_at", jsonString((Time::now() + 1h).format_rfc3339()));
    d.set("primary_route", "{\"route_id\":" + jsonString(route) + ",\"status\":\"active\"}");
    return d.text();
  }
  hc::Headers headers(std::string route = " rt-9 ") const {
    // Built once and then both encoded and signed. A second call to lease() could carry another
    // expiry, and the signature would no longer fit the payload.
    std::string payload = lease(route);
    return {
        {"X-QIM-Service-Channel-Token", kToken},
        {"X-QIM-Service-Channel-Authority-Payload", rawURL64(payload)},
        {"X-QIM-Service-Channel-Authority-Signature", rawURL64(signatureRecord(*key, payload))}};
  }
  // Signs a fresh lease for each request, with the default route.
  hc::Response post(const std::string& body, const std::string& path = kStream) {
    return call("POST", loop->url(path), headers(), body);
  }

  // Optional because the key is made in SetUp, where generation may fail; it must hold a value
  // before server() or headers() is called.
  std::optional<authority::Ed25519Signer> key;
  RecordLog records;
  // Last member, so the server is destroyed before the log it writes to.
  std::unique_ptr<Loopback> loop;
};

// The defaults describe a signed POST to the interactive stream that reaches the access record, so
// a case names only what differs. The status has no usable default and must be given.
struct IngressCase {
  std::string name;
  std::string method = "POST";
  std::string path = kStream;
  std::string body = {};
  bool token = true;
  std::string channelClassHeader = {};
  int status = 0;
  std::string answer = {};  // error text, or a substring of the JSON reply
  bool recorded = true;     // an access record was written
};
// Lets the test framework print the case name instead of the bytes of the struct.
void PrintTo(const IngressCase& c, std::ostream* os) { *os << c.name; }

class RemoteWorkspaceAnswerTest : public RemoteWorkspaceTest,
                                  public ::testing::WithParamInterface<IngressCase> {};

TEST_P(RemoteWorkspaceAnswerTest, AnswersWithItsStatusAndText) {
  const IngressCase& c = GetParam();
  // No sink is set, so these cases cover the route only up to the checked probe.
  serve(server());
  // Without the token flag no lease header is sent at all, neither payload nor signature.
  hc::Headers h = c.token ? headers() : hc::Headers{};
  // This header can stand in for the class in the path: the "WS" stream is admitted as "control"
  // once the header says so.
  if (!c.channelClassHeader.empty()) h.push_back({"X-QIM-Channel-Class", c.channelClassHeader});
  auto r = call(c.method, loop->url(c.path), h, c.body);
  EXPECT_EQ(r.status, c.status) << r.body;
  // Success replies are long and only the part under test is looked for. Errors are compared whole
  // with their closing line feed, and an empty answer means an empty body, as for 405.
  if (c.status == 202) {
    EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  } else {
    EXPECT_EQ(r.body, c.answer.empty() ? "" : c.answer + "\n");
  }
  // Shows how far the request came: refusals before or during admission leave no record, while
  // later ones, such as a wrong method or a bad probe, leave exactly one.
  EXPECT_EQ(records.entries().size(), c.recorded ? 1u : 0u);
}

// Shared by the cases on both sides of the allowed range, an empty list and 33 frames.
const std::string kBadFrames = "remote workspace frame batch probe must contain 1..32 frames";

// The cases follow the handler's order: path form, admission, method, body size, then the batch
// checks. Several prove precedence. The 4097 blanks would count as a blank POST if they were read,
// so 400 shows that the size limit comes first. The wrong schema case also lacks a service class,
// yet the schema is reported. In the last refusal, two frames pass, one at exactly 4096 bytes and
// one with padded, mixed-case words; the third has both an unknown channel and a length of 5000,
// and the channel is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoteWorkspaceAnswerTest,
    ::testing::Values(
        IngressCase{.name = "WebSocketFormWithoutToken",
                    .method = "GET",
                    .path = kBase + "/streams/ws",
                    .token = false,
                    .status = 501,
                    .answer = "remote workspace service-channel websocket forwarding is not "
                              "implemented",
                    .recorded = false},
        IngressCase{.name = "UpperCaseWSIsAChannelClass",
                    .method = "GET",
                    .path = kBase + "/streams/WS",
                    .status = 403,
                    .answer = "unsupported fabric service channel class",
                    .recorded = false},
        IngressCase{.name = "UpperCaseWSWithAllowedClassHeader",
                    .method = "GET",
                    .path = kBase + "/streams/WS",
                    .channelClassHeader = "control",
                    .status = 202,
                    .answer = "\"channel_class\":\"control\""},
        IngressCase{.name = "VPNPacketClassRefused",
                    .method = "GET",
                    .path = kBase + "/streams/vpn_packet",
                    .status = 403,
                    .answer = "unsupported fabric service channel class",
                    .recorded = false},
        IngressCase{.name = "NoToken",
                    .body = displayProbe(),
                    .token = false,
                    .status = 401,
                    .answer = "fabric service channel token is required",
                    .recorded = false},
        IngressCase{.name = "PutAfterRecord", .method = "PUT", .status = 405},
        IngressCase{.name = "GetNotImplemented",
                    .method = "GET",
                    .status = 202,
                    .answer = "\"payload_flow\":\"not_implemented\""},
        IngressCase{.name = "BlankPostLikeGet",
                    .body = "  \n\t ",
                    .status = 202,
                    .answer = "\"payload_flow\":\"not_implemented\""},
        IngressCase{.name = "BodyOverLimit",
                    .body = std::string(4097, ' '),
                    .status = 400,
                    .answer = "invalid remote workspace probe payload"},
        IngressCase{.name = "NotJSON",
                    .body = "{\"frames\":",
                    .status = 400,
                    .answer = "invalid remote workspace frame batch probe"},
        IngressCase{.name = "TrailingData",
                    .body = displayProbe() + "{}",
                    .status = 400,
                    .answer = "invalid remote workspace frame batch probe"},
        IngressCase{
            .name = "WrongLengthType",
            .body = probe({frame("display", "adapter_to_client", ",\"payload_length\":\"9\"")}),
            .status = 400,
            .answer = "invalid remote workspace frame batch probe"},
        IngressCase{.name = "WrongSchema",
                    .body = probe({frame("display", "adapter_to_client")}, "interactive",
                                  "\"schema_version\":\"v2\",\"probe_only\":true"),
                    .status = 400,
                    .answer = "unsupported remote workspace frame batch schema"},
        IngressCase{.name = "NotProbeOnly",
                    .body = probe({frame("display", "adapter_to_client")}, "interactive",
                                  "\"schema_version\":\"qim.remote_workspace_frame_batch.v1\","
                                  "\"probe_only\":false,\"service_class\":\"remote_workspace\""),
                    .status = 400,
                    .answer = "remote workspace payload forwarding is not implemented"},
        IngressCase{.name = "ServiceClassMismatch",
                    .body = probe({frame("display", "adapter_to_client")}, "interactive",
                                  "\"schema_version\":\"qim.remote_workspace_frame_batch.v1\","
                                  "\"probe_only\":true,\"service_class\":\"vpn_packets\""),
                    .status = 400,
                    .answer = "remote workspace frame batch service class mismatch"},
        IngressCase{.name = "ChannelClassMismatch",
                    .body = probe({frame("display", "adapter_to_client")}, "control"),
                    .status = 400,
                    .answer = "remote workspace frame batch channel class mismatch"},
        IngressCase{.name = "ChannelClassTrimmedAndFolded",
                    .body = probe({frame("display", "adapter_to_client")}, " INTERACTIVE "),
                    .status = 202,
                    .answer = "\"payload_flow\":\"validated_probe_only\""},
        IngressCase{.name = "NoFrames", .body = probe({}), .status = 400, .answer = kBadFrames},
        IngressCase{.name = "ThirtyThreeFrames",
                    .body = probe(repeat(33, frame("audio", "adapter_to_client"))),
                    .status = 400,
                    .answer = kBadFrames},
        IngressCase{.name = "ThirtyTwoFrames",
                    .body = probe(repeat(32, frame("audio", "adapter_to_client"))),
                    .status = 202,
                    .answer = "\"frame_count\":32"},
        IngressCase{.name = "UnknownChannel",
                    .body = probe({frame("printer", "adapter_to_client")}),
                    .status = 400,
                    .answer = "unsupported remote workspace adapter frame channel"},
        IngressCase{.name = "InputFromAdapter",
                    .body = probe({frame("input", "adapter_to_client")}),
                    .status = 400,
                    .answer = "unsupported remote workspace adapter frame direction"},
        IngressCase{.name = "DisplayBidirectional",
                    .body = probe({frame("display", "bidirectional")}),
                    .status = 400,
                    .answer = "unsupported remote workspace adapter frame direction"},
        IngressCase{
            .name = "BadEncoding",
            .body = probe({frame("clipboard", "bidirectional", ",\"payload_encoding\":\"hex\"")}),
            .status = 400,
            .answer = "unsupported remote workspace frame payload encoding"},
        IngressCase{
            .name = "LengthAboveLimit",
            .body = probe({frame("display", "adapter_to_client", ",\"payload_length\":4097")}),
            .status = 400,
            .answer = "remote workspace frame payload length out of bounds"},
        IngressCase{
            .name = "NegativeLength",
            .body = probe({frame("display", "adapter_to_client", ",\"payload_length\":-1")}),
            .status = 400,
            .answer = "remote workspace frame payload length out of bounds"},
        IngressCase{
            .name = "ChecksChannelBeforeLength",
            .body = probe({frame("display", "adapter_to_client", ",\"payload_length\":4096"),
                           frame("Input", " CLIENT_TO_ADAPTER ",
                                 ",\"payload_encoding\":\" Base64 \""),
                           frame("mouse", "adapter_to_client", ",\"payload_length\":5000")}),
            .status = 400,
            .answer = "unsupported remote workspace adapter frame channel"},
        IngressCase{
            .name = "EveryAllowedPair",
            .body =
                probe({frame("audio", "adapter_to_client"), frame("cursor", "adapter_to_client"),
                       frame("telemetry", "adapter_to_client"), frame("input", "client_to_adapter"),
                       frame("device", "client_to_adapter"), frame("control", "adapter_to_client"),
                       frame("clipboard", "bidirectional"),
                       frame("file_transfer", "bidirectional", ",\"payload_encoding\":\"none\"")}),
            .status = 202,
            .answer = "\"frame_count\":8"}),
    [](const auto& info) { return info.param.name; });

TEST_F(RemoteWorkspaceTest, AcceptedProbeWithoutSinkIsValidatedOnly) {
  serve(server());
  auto r = post(displayProbe());
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.header("X-QIM-Service-Channel-Accepted-By").value_or(""), "signed");
  // Computed with the trimmed route, although the lease holds " rt-9 ".
  const std::string id = remoteWorkspaceAdapterSessionID("c1", "ch1", "rw1", "rt-9");
  // Comparing the whole body pins the sorted keys and the final line feed, and also shows that no
  // "adapter_delivery" key appears without a sink.
  EXPECT_EQ(r.body,
            "{\"accepted\":true,\"adapter_contract_id\":\"contract-7\",\"adapter_session_id\":\"" +
                id +
                "\",\"channel_class\":\"interactive\",\"channel_id\":\"ch1\",\"data_plane\":"
                "\"validated\",\"frame_batch_schema\":\"qim.remote_workspace_frame_batch.v1\","
                "\"frame_count\":1,\"payload_flow\":\"validated_probe_only\",\"resource_id\":"
                "\"rw1\",\"schema_version\":\"qim.remote_workspace_service_channel_ingress_probe."
                "v1\",\"service_class\":\"remote_workspace\"}\n");
  auto entries = records.entries();
  // Fatal on a wrong count, because the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].ServiceClass, "remote_workspace");
  EXPECT_EQ(entries[0].ResourceID, "rw1");
  EXPECT_EQ(entries[0].Path, kStream);
}

TEST_F(RemoteWorkspaceTest, SessionIDIsTheHashOfTheFourTrimmedValues) {
  // The zero bytes are added as characters; as string literals they would end at once and add
  // nothing.
  std::string joined = std::string("c1") + '\0' + "ch1" + '\0' + "rw1" + '\0' + "rt-9";
  const std::string want = "qim-rw-adapter-session-" + crypto::sha256_hex(joined).substr(0, 24);
  // The prefix has 23 characters and the shortened hash 24.
  EXPECT_EQ(want.size(), 47u);
  // Each argument is padded in a different way, one of them with a tab, and all must give the id
  // of the plain values.
  EXPECT_EQ(remoteWorkspaceAdapterSessionID(" c1", "ch1 ", "\trw1", " rt-9 "), want);
  // An empty route is still hashed as a fourth part and leads to another session.
  EXPECT_NE(remoteWorkspaceAdapterSessionID("c1", "ch1", "rw1", ""), want);
  // The separator keeps neighbours apart: "ab"+"c" is not "a"+"bc".
  EXPECT_NE(remoteWorkspaceAdapterSessionID("ab", "c", "r", "x"),
            remoteWorkspaceAdapterSessionID("a", "bc", "r", "x"));

  // From here the same id is expected through the HTTP route, where its parts come from the path
  // and the lease.
  auto sink = std::make_shared<RecordingSink>();
  Server s = server();
  s.RemoteWorkspaceFrameSink = sink;
  serve(s);
  auto one = post(displayProbe());
  // Other channels, directions and frame count than the first post, but the same four values, so
  // both belong to one session.
  auto two = post(probe({frame("control", "bidirectional"),
                         frame("audio", "adapter_to_client", ",\"droppable\":true")}));
  ASSERT_EQ(one.status, 202) << one.body;
  ASSERT_EQ(two.status, 202) << two.body;
  const std::string key = "\"adapter_session_id\":\"" + want + "\"";
  EXPECT_NE(one.body.find(key), std::string::npos) << one.body;
  EXPECT_NE(two.body.find(key), std::string::npos) << two.body;
  // Fatal, since the second entry is read next; the posts run one after the other, so it belongs
  // to the second batch.
  ASSERT_EQ(sink->deliveries().size(), 2u);
  EXPECT_EQ(sink->deliveries()[1].AdapterSessionID, want);
}

TEST_F(RemoteWorkspaceTest, SinkReceivesEveryDeliveryFieldAndItsReceiptIsReturned) {
  auto sink = std::make_shared<RecordingSink>();
  Server s = server();
  s.RemoteWorkspaceFrameSink = sink;
  serve(s);
  // The first frame sets each optional field and pads its channel name; the second leaves the
  // optional fields out.
  auto r = post(probe({frame(" Display ", "adapter_to_client",
                             ",\"payload_encoding\":\"base64\",\"payload_length\":12,"
                             "\"droppable\":true"),
                       frame("input", "client_to_adapter")}));
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(sink->deliveries().size(), 1u);
  // The channel is expected as " Display ": the check folds a copy and the sink gets the client's
  // own text. The second frame relies on the defaults of the members not named.
  RemoteWorkspaceFrameBatchDelivery want{
      .ClusterID = "c1",
      .ChannelID = "ch1",
      .ResourceID = "rw1",
      .AdapterSessionID = remoteWorkspaceAdapterSessionID("c1", "ch1", "rw1", "rt-9"),
      .ServiceClass = "remote_workspace",
      .ChannelClass = "interactive",
      .AdapterContractID = "contract-7",
      .Frames = {{.Channel = " Display ",
                  .Direction = "adapter_to_client",
                  .PayloadEncoding = "base64",
                  .PayloadLength = 12,
                  .Droppable = true},
                 {.Channel = "input", .Direction = "client_to_adapter"}},
      .AcceptedBy = "signed",
      .PreferredRouteID = "rt-9",
  };
  EXPECT_EQ(sink->deliveries()[0], want);
  EXPECT_NE(r.body.find("\"payload_flow\":\"delivered_probe_only\""), std::string::npos);
  // Inside the receipt the keys keep their record order and are not sorted. Queue depth, dropped
  // frames and backpressure were not set by the sink, yet they are written with their zero values.
  const std::string receipt =
      "\"adapter_delivery\":{\"schema_version\":\"qim.remote_workspace_frame_batch_delivery.v1\","
      "\"sink\":\"recording\",\"accepted\":true,\"probe_only\":true,\"service_class\":"
      "\"remote_workspace\",\"channel_class\":\"interactive\",\"adapter_session_id\":\"" +
      want.AdapterSessionID +
      "\",\"frame_count\":2,\"queue_capacity\":8,\"queue_depth\":0,\"accepted_frames\":2,"
      "\"dropped_frames\":0,\"acked_frames\":2,\"backpressure\":false,\"delivery_sequence\":1,"
      "\"delivered_at\":\"2026-12-15T10:00:00Z\"}";
  // Searching backwards from position 0 can match only at the start, so this tests a prefix. The
  // two keys before the receipt are the ones that sort ahead of "adapter_delivery".
  EXPECT_EQ(r.body.rfind("{\"accepted\":true,\"adapter_contract_id\":\"contract-7\"," + receipt, 0),
            0u)
      << r.body;
  EXPECT_TRUE(r.body.ends_with("}\n"));
  // Checks the delivery's own JSON form, in which the second frame drops its empty encoding, zero
  // length and false flag. A failed marshal becomes an empty string, in which the search finds
  // nothing, so it fails the test too.
  EXPECT_NE(json::marshal(want).value_or("").find(
                "\"frames\":[{\"channel\":\" Display \",\"direction\":\"adapter_to_client\","
                "\"payload_encoding\":\"base64\",\"payload_length\":12,\"droppable\":true},"
                "{\"channel\":\"input\",\"direction\":\"client_to_adapter\"}],"
                "\"accepted_by\":\"signed\",\"preferred_route_id\":\"rt-9\"}"),
            std::string::npos);
}

TEST_F(RemoteWorkspaceTest, SinkRefusalIs503WithItsTextAfterTheRecord) {
  auto sink = std::make_shared<RecordingSink>();
  // Set before the server starts, so the first post already meets the refusal.
  sink->refuse("remote workspace adapter sink backpressure");
  Server s = server();
  s.RemoteWorkspaceFrameSink = sink;
  serve(s);
  // Nine frames are well within the limit of 32, so the batch passes its checks and the 503 can
  // come only from the scripted sink.
  auto r = post(probe(repeat(9, frame("display", "adapter_to_client"))));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "remote workspace adapter sink backpressure\n");
  // The access is recorded right after admission, before the sink is asked, so the refusal does
  // not remove it.
  EXPECT_EQ(records.entries().size(), 1u);
}

TEST_F(RemoteWorkspaceTest, ServedByTheNodeAlsoWhenOnlyTheProxyIsConfigured) {
  Server s = server();
  // With no local packet ingress and only a proxy address left, a 202 shows that this route is
  // answered by the node itself and not passed on.
  s.VPNPacketIngress = nullptr;
  s.BackendProxyBaseURL = "http://127.0.0.1:9/api/v1";  // never reached
  serve(s);
  auto r = post(displayProbe());
  EXPECT_EQ(r.status, 202) << r.body;
}

TEST_F(RemoteWorkspaceTest, AdapterSessionAPIMountedOnlyWithASink) {
  // The id has the real form, but no probe is posted first; the sinks here do not look sessions
  // up.
  const std::string control = "/mesh/v1/remote-workspace/adapter-sessions/" +
                              remoteWorkspaceAdapterSessionID("c1", "ch1", "rw1", "rt-9") +
                              "/control";
  // The answer is the complete body, with its line feed where there is one.
  struct Case {
    std::string name;
    std::shared_ptr<RemoteWorkspaceFrameSink> sink;
    std::string method, path, body;
    int status;
    std::string answer;
  };
  // Between them the two sinks separate the missing parts: the plain one has no session control,
  // the controlling one has control but no session list or mailbox.
  auto controlling = std::make_shared<ControllingSink>();
  auto plain = std::make_shared<RecordingSink>();
  const std::string unavailable = "remote workspace adapter session control unavailable\n";
  const std::string badPayload = "invalid remote workspace adapter session control payload\n";
  // Without a sink the paths do not exist and give 404; with a sink that lacks the needed part
  // they exist and give 503. A missing action, a non-object and an oversized body share one text,
  // while the refused action returns the sink's own text with 400. The closed case shows the
  // sink's result as it is, with the unset session count written as 0.
  const std::vector<Case> cases = {
      {"NoSink", nullptr, "POST", control, "{\"action\":\"close\"}", 404, "404 page not found\n"},
      {"SinkWithoutControl", plain, "POST", control, "{\"action\":\"close\"}", 503, unavailable},
      {"ListWithoutSnapshot", controlling, "GET", "/mesh/v1/remote-workspace/adapter-sessions/", "",
       503, "remote workspace adapter session snapshot unavailable\n"},
      {"MailboxWithoutView", controlling, "GET",
       "/mesh/v1/remote-workspace/adapter-sessions/x/mailbox", "", 503,
       "remote workspace adapter session mailbox unavailable\n"},
      {"NotAControlPath", controlling, "POST", "/mesh/v1/remote-workspace/adapter-sessions/x/other",
       "{}", 404, "404 page not found\n"},
      {"GetOfControl", controlling, "GET", control, "", 405, ""},
      {"NoAction", controlling, "POST", control, "{\"reason\":\"x\"}", 400, badPayload},
      {"NotAnObject", controlling, "POST", control, "[1]", 400, badPayload},
      {"TooLarge", controlling, "POST", control,
       "{\"action\":\"close\",\"reason\":\"" + std::string(16400, 'r') + "\"}", 400, badPayload},
      {"SinkRefuses", controlling, "POST", control, "{\"action\":\"explode\"}", 400,
       "unsupported adapter session action\n"},
      {"Closed", controlling, "POST", control, "{\"action\":\"close\",\"reason\":\"done\"}", 200,
       "{\"schema_version\":\"qim.remote_workspace_adapter_session_control.v1\","
       "\"adapter_runtime_id\":\"rt\",\"adapter_session_id\":\"" +
           remoteWorkspaceAdapterSessionID("c1", "ch1", "rw1", "rt-9") +
           "\",\"action\":\"close\",\"accepted\":true,\"session_state\":\"closed\",\"reason\":"
           "\"done\",\"controlled_at\":\"2026-12-15T10:00:00Z\",\"active_session_count\":0}\n"},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below; as the checks are not fatal, the remaining cases
    // still run.
    SCOPED_TRACE(c.name);
    // Built anew for each case, because what is mounted depends on the sink the server is given.
    Server s = server();
    s.RemoteWorkspaceFrameSink = c.sink;
    serve(s);
    auto r = call(c.method, loop->url(c.path), {}, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
}

}  // namespace
}  // namespace qim::mesh
