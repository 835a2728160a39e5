/*
 * Tests how a node admits service-channel requests, first through the pure helpers and then over
 * loopback HTTP. The route fixture builds a node, a lease that fits it and the signed headers; a
 * test bends one of these, sends the request and checks the response, the packets that reached the
 * ingress and the access records. The introspection fixture adds a dev control plane, which
 * answers for requests without a signed lease and takes the traffic of a forced fallback. A node
 * must be fully edited before serve() takes it, while control plane answers can be changed between
 * requests.
 */
#include "internal/mesh/service_channel.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/mesh/http_surface_test_util.h"
#include "internal/meshproto/errors.h"
#include "internal/platform/crypto.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/service_channels.h"

namespace qim::mesh {
namespace {

using namespace std::chrono_literals;
using namespace qim::mesh::testing;
namespace http = platform::http;

// The ids in this path, c1, ch1 and v1, are the ones lease() signs. Changing one side alone turns
// the admitted requests into mismatches.
const std::string kChannel =
    "/api/v1/clusters/c1/fabric/service-channels/ch1/vpn-connections/v1/packets";
// The "qim_svc_" prefix matters: a token without it is refused with 401 before any lease is looked
// at.
const std::string kToken = "qim_svc_tok1";
// Text of ErrUnauthorizedChannel. A detail follows it after ": ", and the HTTP response adds a
// line break at the end.
const std::string kDenied = "mesh synthetic channel is not authorized";

// ---------------------------------------------------------------------------
// Pure parts
// ---------------------------------------------------------------------------

TEST(FabricServiceChannelTokenTest, SourcesInOrder) {
  struct Case {
    std::string name, target;
    http::Headers headers;
    std::string want;
  };
  // The order is the dedicated header, then a Bearer Authorization, then the query. A source that
  // is blank after trimming counts as absent, so "Bearer" with nothing behind it falls through to
  // the query value "q". The scheme word matches in any case, and of two query values the first
  // wins, "%20q1" being decoded and trimmed to "q1".
  const std::vector<Case> cases = {
      {"HeaderFirst",
       "/x?service_channel_token=q",
       {{"X-QIM-Service-Channel-Token", " h "}, {"Authorization", "Bearer a"}},
       "h"},
      {"BearerAnyCase", "/x", {{"Authorization", "  bearer  tok "}}, "tok"},
      {"BearerUpper", "/x", {{"Authorization", "BEARER tok"}}, "tok"},
      {"SchemeWordOnlyFallsThrough",
       "/x?service_channel_token=q",
       {{"Authorization", "Bearer"}},
       "q"},
      {"SchemeAndBlanksFallThrough",
       "/x?service_channel_token=q",
       {{"Authorization", "Bearer    "}},
       "q"},
      {"OtherScheme", "/x?service_channel_token=q", {{"Authorization", "Basic abcdefgh"}}, "q"},
      {"BlankHeaderFallsThrough",
       "/x",
       {{"X-QIM-Service-Channel-Token", "  "}, {"Authorization", "Bearer a"}},
       "a"},
      {"QueryFirstValueTrimmed",
       "/x?service_channel_token=%20q1&service_channel_token=q2",
       {},
       "q1"},
      {"None", "/x", {}, ""},
  };
  for (const Case& c : cases) {
    auto r = http::Request::make("GET", c.target);
    ASSERT_TRUE(r);
    r->headers = c.headers;
    EXPECT_EQ(fabricServiceChannelBearerToken(*r), c.want) << c.name;
  }
}

// Issuer and node must hash the same bytes, so blanks around a token may not change the result.
// The 32 digest bytes give 64 hex digits.
TEST(FabricServiceChannelTokenTest, HashIsHexSHA256OfTheTrimmedToken) {
  EXPECT_EQ(fabricServiceChannelTokenHash(" qim_svc_x\t"), crypto::sha256_hex("qim_svc_x"));
  EXPECT_EQ(fabricServiceChannelTokenHash("qim_svc_x").size(), 64u);
}

TEST(FabricServiceChannelClassTest, AllowedPairs) {
  // The service class matters for one pairing here: remote_workspace may not carry vpn_packet.
  // Otherwise the channel class decides, so the unknown service "x" passes with "control" and
  // fails with "video" or an empty class. Both names are trimmed and compared without regard to
  // case, as " Bulk " and " Remote_Workspace " show.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"vpn_packets", "vpn_packet", true},
      {"vpn_packets", " Bulk ", true},
      {"x", "control", true},
      {"x", "reliable", true},
      {"x", "droppable", true},
      {"x", "interactive", true},
      {"x", "video", false},
      {"x", "", false},
      {"remote_workspace", "vpn_packet", false},
      {" Remote_Workspace ", "VPN_PACKET", false},
      {"remote_workspace", "interactive", true},
  };
  for (const auto& [service, channel, want] : cases) {
    EXPECT_EQ(isAllowedFabricServiceChannelForClass(service, channel), want)
        << service << "/" << channel;
  }
}

TEST(DecodeHeaderJSONTest, ThreeEncodings) {
  // The bytes are picked to tell the encodings apart. 0xff, "?" and ">" fall into one base64
  // group, which is "/z8+" in the standard alphabet and "_z8-" in the URL one. The text is 11
  // bytes long, so the standard form also ends in one "=" of padding. A decoder that knew a single
  // alphabet would fail one of the first two checks.
  const std::string json = "{\"a\":\"\xff?>\"}";
  EXPECT_EQ(decodeHeaderJSON(rawURL64(json)).value_or(""), json);
  EXPECT_EQ(decodeHeaderJSON(encoding::base64_encode(json)).value_or(""), json);
  EXPECT_EQ(decodeHeaderJSON("{\"a\":1}").value_or(""), "{\"a\":1}");
  // An empty header is an error of its own, not an empty document.
  auto empty = decodeHeaderJSON("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty header");
}

// Passes validation as it stands for the flow "vpn_packet". Its isolation list leaves out "bulk"
// on purpose of the MissingIsolation case, so adding that class here would break the case.
fabricServiceChannelDataPlaneContract goodContract() {
  return {.SchemaVersion = "qim.fabric_service_channel_data_plane.v1",
          .Mode = "fabric_primary",
          .WorkingDataTransport = "fabric_service_channel",
          .SteadyStateTransport = "fabric_route",
          .BackendRelayPolicy = "degraded_fallback_only",
          .ServiceNeutral = true,
          .ProtocolAgnostic = true,
          .LogicalFlowMode = "multi_flow_isolated",
          .RequiredFlowIsolationClasses = {"vpn_packet", "control"}};
}

// Edits one good contract per case and compares the whole error text, which tells three refusals
// apart: contract, mode and flow isolation. A blank schema version switches the checks off, so
// even the mode "x" passes with it. Once a schema is named, the fixed fields must match exactly,
// down to the capital in "Fabric_route". An empty mode and an empty isolation list are both
// accepted.
TEST(DataPlaneContractTest, Checks) {
  using Edit = std::function<void(fabricServiceChannelDataPlaneContract&)>;
  const std::string contract = kDenied + ": unsupported service channel data-plane contract";
  const std::vector<std::tuple<std::string, Edit, std::string, std::string>> cases = {
      {"Good", [](auto&) {}, "vpn_packet", ""},
      {"NoSchemaUnchecked", [](auto& c) { c = {.SchemaVersion = " ", .Mode = "x"}; }, "vpn_packet",
       ""},
      {"Disabled", [](auto& c) { c.BackendRelayPolicy = "disabled"; }, "vpn_packet", ""},
      {"OtherSchema", [](auto& c) { c.SchemaVersion += "x"; }, "", contract},
      {"Working", [](auto& c) { c.WorkingDataTransport = "backend"; }, "", contract},
      {"Steady", [](auto& c) { c.SteadyStateTransport = "Fabric_route"; }, "", contract},
      {"Policy", [](auto& c) { c.BackendRelayPolicy = "always"; }, "", contract},
      {"NotNeutral", [](auto& c) { c.ServiceNeutral = false; }, "", contract},
      {"NotAgnostic", [](auto& c) { c.ProtocolAgnostic = false; }, "", contract},
      {"FlowMode", [](auto& c) { c.LogicalFlowMode = "single"; }, "", contract},
      {"Mode", [](auto& c) { c.Mode = "other"; }, "",
       kDenied + ": unsupported service channel data-plane mode"},
      {"EmptyModeFine", [](auto& c) { c.Mode = ""; }, "vpn_packet", ""},
      {"MissingIsolation", [](auto&) {}, " Bulk ",
       kDenied + ": service channel data-plane missing required flow isolation"},
      {"NoIsolationListFine", [](auto& c) { c.RequiredFlowIsolationClasses.clear(); }, "bulk", ""},
  };
  for (const auto& [name, edit, flow, want] : cases) {
    // A fresh contract for each case keeps one edit from leaking into the next.
    auto c = goodContract();
    edit(c);
    Status st = validateFabricServiceChannelDataPlaneContract(c, flow);
    EXPECT_EQ(st ? "" : st.error().message(), want) << name;
    // The text alone would not show that the error kind survives the wrapping, and callers match
    // on the kind.
    if (!st) {
      EXPECT_TRUE(is(st.error(), ErrUnauthorizedChannel)) << name;
    }
  }
}

TEST(FabricServiceChannelAccessLogEntryTest, KeysInOrderEmptyOnesLeftOut) {
  // Fields left unset here, such as ChannelID, must vanish from the JSON instead of appearing as
  // empty strings or false. The fixed time, zero seconds after the Unix epoch, makes the whole
  // line comparable.
  FabricServiceChannelAccessLogEntry e{.Event = "fabric_service_channel_access_accepted",
                                       .ClusterID = "c1",
                                       .Method = "POST",
                                       .ForceBackendFallback = true,
                                       .DataPlaneValid = true,
                                       .OccurredAt = Time::from_unix(0)};
  EXPECT_EQ(json::marshal(e).value_or(""),
            "{\"event\":\"fabric_service_channel_access_accepted\",\"cluster_id\":\"c1\","
            "\"method\":\"POST\",\"force_backend_fallback\":true,\"data_plane_valid\":true,"
            "\"occurred_at\":\"1970-01-01T00:00:00Z\"}");
  // Event and time are written even when empty. The zero Time prints as year 1, not as 1970, so an
  // unset time can be told from Unix time zero.
  EXPECT_EQ(json::marshal(FabricServiceChannelAccessLogEntry{}).value_or(""),
            "{\"event\":\"\",\"occurred_at\":\"0001-01-01T00:00:00Z\"}");
}

// ---------------------------------------------------------------------------
// Signed leases over loopback HTTP
// ---------------------------------------------------------------------------

class ServiceChannelRouteTest : public ::testing::Test {
 protected:
  // A new key pair for each test. If generation fails, the fatal assertion in SetUp keeps the test
  // body from running, so the helpers may dereference key without a check.
  void SetUp() override {
    auto k = authority::Ed25519Signer::generate();
    ASSERT_TRUE(k);
    key.emplace(*k);
  }
  // A node "n1" of cluster "c1" without a BackendProxyBaseURL: it can neither introspect a token
  // nor pass traffic back to a control plane. Tests that need either use introspecting() instead.
  // The ingress is shared with the fixture, which lets a test script its failures and read what
  // was sent.
  Server server() {
    return Server{.Local = {.ClusterID = "c1", .NodeID = "n1"},
                  .FabricServiceChannelLogger = records.logger(),
                  .VPNPacketIngress = ingress,
                  .ClusterAuthorityPublicKey = key->public_key_base64(),
                  .VPNPacketDownloadBacklog = std::make_shared<VPNPacketDownloadBacklog>()};
  }
  // The node is moved into the handler, so a setting changed on the caller's copy afterwards has
  // no effect. Calling url() on loop needs this to have run.
  void serve(Server s) { loop = std::make_unique<Loopback>(surfaceHandler(std::move(s))); }

  // Builds the lease that server() admits for kChannel and the given token. Values are raw JSON,
  // which is why strings bring their own quotes while 7 has none. Tests change a member with set()
  // or drop it with erase() and sign the result afterwards.
  LeaseDraft lease(const std::string& token = kToken) const {
    LeaseDraft d;
    d.set("schema_version", "\"qim.fabric_service_channel_lease_authority.v1\"");
    d.set("channel_id", "\"ch1\"");
    d.set("cluster_id", "\"c1\"");
    d.set("resource_id", "\"v1\"");
    d.set("service_class", "\"vpn_packets\"");
    d.set("status", "\"active\"");
    d.set("selected_entry_node_id", "\"n1\"");
    d.set("allowed_channels", "[\"bulk\",\"vpn_packet\"]");
    d.set("fencing_epoch", "7");
    // The lease carries the hash of the token, not the token, and the node compares it with the
    // hash of what the request brings.
    d.set("token_hash", jsonString(fabricServiceChannelTokenHash(token)));
    d.set("issued_at", jsonString(Time::now().format_rfc3339()));
    d.set("expires_at", jsonString((Time::now() + 1h).format_rfc3339()));
    d.set("data_plane", json::marshal(goodContract()).value_or(""));
    // The blanks around r1 are deliberate: the ingress and the access record must both see "r1".
    d.set("primary_route", "{\"route_id\":\" r1 \",\"status\":\"active\"}");
    return d;
  }
  // The order of the headers is part of the contract with the tests, which edit them by index: 0
  // is the token, 1 the payload, 2 the signature. Cutting the list to one entry therefore leaves
  // the token alone. The signature covers the payload text as passed in, before its base64
  // encoding.
  hc::Headers signedHeaders(const std::string& payload, const std::string& token = kToken) const {
    return {
        {"X-QIM-Service-Channel-Token", token},
        {"X-QIM-Service-Channel-Authority-Payload", rawURL64(payload)},
        {"X-QIM-Service-Channel-Authority-Signature", rawURL64(signatureRecord(*key, payload))}};
  }

  std::optional<authority::Ed25519Signer> key;
  std::shared_ptr<ExtendedIngress> ingress = std::make_shared<ExtendedIngress>();
  RecordLog records;
  // Declared last so that it is destroyed first, before the records and the ingress that its
  // handler works with.
  std::unique_ptr<Loopback> loop;
};

// Follows one accepted upload through to the response, the ingress and the log. The request brings
// two tokens: the one in the header fits the lease and wins, and the one in the query is there to
// show that it does not reach the record.
TEST_F(ServiceChannelRouteTest, SignedLeaseAdmitsAndIsRecorded) {
  serve(server());
  auto r = call("POST", loop->url(kChannel + "?service_channel_token=qim_svc_SECRET"),
                signedHeaders(lease().text()), "abc");
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.header("X-QIM-Service-Channel-Accepted-By").value_or(""), "signed");
  ASSERT_EQ(ingress->sends().size(), 1u);
  EXPECT_EQ(ingress->preferred(), std::vector<std::string>{"r1"});
  auto entries = records.entries();
  ASSERT_EQ(entries.size(), 1u);
  // Spelling out the whole entry also catches a field that is filled by mistake:
  // ForceBackendFallback and the violation fields stay at their defaults. The time is copied from
  // the actual entry because it cannot be predicted.
  FabricServiceChannelAccessLogEntry want{
      .Event = "fabric_service_channel_access_accepted",
      .ClusterID = "c1",
      .ChannelID = "ch1",
      .ResourceID = "v1",
      .LocalNodeID = "n1",
      .Method = "POST",
      .Path = kChannel,
      .AcceptedBy = "signed",
      .PreferredRouteID = "r1",
      .ServiceClass = "vpn_packets",
      .ChannelClass = "vpn_packet",
      .DataPlaneMode = "fabric_primary",
      .WorkingDataTransport = "fabric_service_channel",
      .SteadyStateTransport = "fabric_route",
      .BackendRelayPolicy = "degraded_fallback_only",
      .LogicalFlowMode = "multi_flow_isolated",
      .DataPlaneValid = true,
      .OccurredAt = entries[0].OccurredAt,
  };
  EXPECT_EQ(entries[0], want);
  // The recorded path is the one without its query, so the token in the URL leaves no trace.
  EXPECT_EQ(json::marshal(entries[0]).value_or("").find("SECRET"), std::string::npos);
}

TEST_F(ServiceChannelRouteTest, ReorderedKeysAndWhiteSpaceStillVerify) {
  serve(server());
  LeaseDraft d = lease();
  const std::string original = d.text();
  // Reversing the members changes the byte order of the payload without changing its meaning, so a
  // signature check over raw bytes would fail.
  std::reverse(d.members.begin(), d.members.end());
  std::string text = d.text();
  std::string spaced;
  // White space may go in between tokens but not inside strings, where it would change the value.
  // The timestamps show the need: the colons in a time such as "12:30:00" must not be followed by
  // a break. Looking one byte back for a backslash is enough, as no string in the draft ends in
  // one.
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    spaced += c;
    if (c == '"' && (i == 0 || text[i - 1] != '\\')) inString = !inString;
    if (!inString && (c == ',' || c == ':' || c == '{')) spaced += "\n  ";
  }
  // Signed over the canonical form of the original order.
  hc::Headers h = signedHeaders(original);
  // Swaps in the rewritten payload and keeps the signature made over the original text.
  h[1].value = rawURL64(spaced);
  // The two fallbacks differ, "" and "-", so that a failure to canonicalize both texts cannot pass
  // as equality.
  auto canonicalSame = authority::CanonicalJSON(spaced).value_or("") ==
                       authority::CanonicalJSON(original).value_or("-");
  ASSERT_TRUE(canonicalSame);
  EXPECT_EQ(call("POST", loop->url(kChannel), h, "abc").status, 202);
}

TEST_F(ServiceChannelRouteTest, HeaderEncodings) {
  serve(server());
  const std::string payload = lease().text();
  const std::string sig = signatureRecord(*key, payload);
  // The payload and signature headers are sent in the same encoding in each round. The raw form is
  // the JSON itself, which the node has to recognize without being told.
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> encs = {
      {"RawURL", [](const std::string& s) { return rawURL64(s); }},
      {"StdPadded", [](const std::string& s) { return encoding::base64_encode(s); }},
      {"Raw", [](const std::string& s) { return s; }},
  };
  for (const auto& [name, enc] : encs) {
    auto r = call("POST", loop->url(kChannel),
                  {{"X-QIM-Service-Channel-Token", kToken},
                   {"X-QIM-Service-Channel-Authority-Payload", enc(payload)},
                   {"X-QIM-Service-Channel-Authority-Signature", enc(sig)}},
                  "abc");
    EXPECT_EQ(r.status, 202) << name << ": " << r.body;
  }
}

// One refusal: what to bend, and the answer expected for it. The hooks run in the order server,
// before, after, headers, with the signing between before and after. So before yields a properly
// signed but unsuitable lease, while after yields one that no longer fits its signature. Body is
// given without the line break that the response adds.
struct LeaseCase {
  std::string name;
  std::function<void(LeaseDraft&)> before = {};    // edits what is signed
  std::function<void(std::string&)> after = {};    // edits the payload after signing
  std::function<void(hc::Headers&)> headers = {};  // edits the request headers
  std::function<void(Server&)> server = {};        // edits the node
  std::string target = kChannel;
  int status = 403;
  std::string body = {};
};

class ServiceChannelLeaseTest : public ServiceChannelRouteTest,
                                public ::testing::WithParamInterface<LeaseCase> {};

// Runs one LeaseCase through a real request and checks that the refusal is complete: right status,
// right text, nothing sent to the ingress and nothing recorded.
TEST_P(ServiceChannelLeaseTest, RefusedWithItsText) {
  const LeaseCase& c = GetParam();
  Server s = server();
  // Has to come before serve(), which takes the node away.
  if (c.server) c.server(s);
  serve(std::move(s));
  LeaseDraft d = lease();
  if (c.before) c.before(d);
  const std::string payload = d.text();
  hc::Headers h = signedHeaders(payload);
  // Just the payload header is replaced. The signature header still belongs to the text signed
  // above, which is the point of the hook.
  if (c.after) {
    std::string changed = payload;
    c.after(changed);
    h[1].value = rawURL64(changed);
  }
  // Comes last so that a case can overwrite the payload and signature headers set up so far.
  if (c.headers) c.headers(h);
  auto r = call("POST", loop->url(c.target), h, "abc");
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.body, c.body + "\n");
  EXPECT_EQ(r.header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  EXPECT_TRUE(ingress->sends().empty());
  EXPECT_TRUE(records.entries().empty()) << "a failed check leaves no record";
}

// Matches the name exactly, including case, and removes every header of that name. Later entries
// move up, so an index such as h[1] means another header after a drop.
void dropHeader(hc::Headers& h, std::string_view name) {
  std::erase_if(h, [&](const hc::Header& f) { return f.name == name; });
}

// The texts show the order of the checks. A payload that is no JSON gives "signature rejected", as
// the signature is checked before the payload is decoded. The epoch "seven" is signed correctly
// and therefore gets as far as "invalid payload". The bare prefix "qim_svc_" passes as a token and
// fails on its hash. A missing key gives the plain denial without detail, but without any
// authority header the answer is the same with or without a key. Names become part of the test
// names, so they must be unique and hold letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Leases, ServiceChannelLeaseTest,
    ::testing::Values(
        LeaseCase{
            .name = "BlankClusterTarget",
            .target = "/api/v1/clusters/%20/fabric/service-channels/ch1/vpn-connections/v1/packets",
            .status = 400,
            .body = "invalid fabric service channel target"},
        LeaseCase{
            .name = "BlankChannelTarget",
            .target = "/api/v1/clusters/c1/fabric/service-channels/%09/vpn-connections/v1/packets",
            .status = 400,
            .body = "invalid fabric service channel target"},
        LeaseCase{.name = "ChannelHeaderMismatch",
                  .headers =
                      [](auto& h) {
                        // The header is optional, but when present it has to agree with the
                        // channel in the path, which is ch1.
                        h.push_back({"X-QIM-Fabric-Channel-ID", "ch2"});
                      },
                  .body = "fabric service channel mismatch"},
        LeaseCase{.name = "ServiceClassHeader",
                  .headers =
                      [](auto& h) {
                        // The pair check knows remote_workspace as a service class; it is this VPN
                        // route that does not serve it, hence a text about the service class and
                        // not the channel class.
                        h.push_back({"X-QIM-Service-Class", "remote_workspace"});
                      },
                  .body = "unsupported fabric service class"},
        LeaseCase{.name = "ChannelClassHeader",
                  .headers =
                      [](auto& h) {
                        // The lease and token are in order, so the refusal comes from the class
                        // name alone.
                        h.push_back({"X-QIM-Channel-Class", "video"});
                      },
                  .body = "unsupported fabric service channel class"},
        LeaseCase{.name = "NoToken",
                  .headers = [](auto& h) { dropHeader(h, "X-QIM-Service-Channel-Token"); },
                  .status = 401,
                  .body = "fabric service channel token is required"},
        LeaseCase{.name = "TokenWithoutPrefix",
                  .headers = [](auto& h) { h[0].value = "qim_xyz_tok1"; },
                  .status = 401,
                  .body = "fabric service channel token is required"},
        LeaseCase{.name = "PrefixAloneMustMatchALease",
                  .headers = [](auto& h) { h[0].value = "qim_svc_"; },
                  .body = kDenied + ": service channel authority payload mismatch"},
        LeaseCase{.name = "ChangedValue",
                  .after = [](std::string& p) { p.replace(p.find("\"ch1\""), 5, "\"ch9\""); },
                  .body = kDenied + ": service channel authority signature rejected"},
        LeaseCase{.name = "NoKeyConfigured",
                  .server = [](Server& s) { s.ClusterAuthorityPublicKey = " "; },
                  .body = kDenied},
        LeaseCase{
            .name = "PayloadOnly",
            .headers = [](auto& h) { dropHeader(h, "X-QIM-Service-Channel-Authority-Signature"); },
            .body = kDenied +
                    ": service channel authority payload and signature are required together"},
        LeaseCase{.name = "NoAuthorityNoBase",
                  .headers = [](auto& h) { h.resize(1); },
                  .body = kDenied + ": signed service channel authority is required"},
        LeaseCase{.name = "NoAuthorityNoBaseNoKey",
                  .headers = [](auto& h) { h.resize(1); },
                  .server = [](Server& s) { s.ClusterAuthorityPublicKey.clear(); },
                  .body = kDenied + ": signed service channel authority is required"},
        LeaseCase{.name = "PayloadNotJSON",
                  .headers = [](auto& h) { h[1].value = "not json"; },
                  .body = kDenied + ": service channel authority signature rejected"},
        LeaseCase{.name = "SignatureNotJSON",
                  .headers = [](auto& h) { h[2].value = "{\"schema_version\":"; },
                  .body = kDenied + ": invalid service channel authority signature"},
        LeaseCase{.name = "PayloadWrongType",
                  .before = [](LeaseDraft& d) { d.set("fencing_epoch", "\"seven\""); },
                  .body = kDenied + ": invalid service channel authority payload"},
        LeaseCase{.name = "OtherSchema",
                  .before =
                      [](LeaseDraft& d) {
                        // Signed like any other lease, so the signature holds and the schema
                        // comparison is what refuses it.
                        d.set("schema_version",
                              "\"qim.fabric_service_channel_lease_authority.v2\"");
                      },
                  .body = kDenied + ": service channel authority payload mismatch"},
        LeaseCase{.name = "ResourceAbsent",
                  .before = [](LeaseDraft& d) { d.erase("resource_id"); },
                  .body = kDenied + ": service channel authority payload mismatch"},
        LeaseCase{.name = "OtherCluster",
                  .before = [](LeaseDraft& d) { d.set("cluster_id", "\"c2\""); },
                  .body = kDenied + ": service channel authority payload mismatch"},
        LeaseCase{.name = "OtherTokenHash",
                  .before =
                      [](LeaseDraft& d) {
                        // The request still carries kToken. A genuine lease issued for another
                        // token must not admit this one.
                        d.set("token_hash",
                              jsonString(fabricServiceChannelTokenHash("qim_svc_other")));
                      },
                  .body = kDenied + ": service channel authority payload mismatch"},
        LeaseCase{.name = "ChannelClassInCapitals",
                  .before = [](LeaseDraft& d) { d.set("allowed_channels", "[\"VPN_PACKET\"]"); },
                  .body = kDenied + ": service channel authority payload mismatch"},
        LeaseCase{.name = "OtherEntryNode",
                  .before = [](LeaseDraft& d) { d.set("selected_entry_node_id", "\"n2\""); },
                  .body = kDenied + ": service channel entry node mismatch"},
        LeaseCase{.name = "EntryNodeWithUnknownLocalID",
                  .server = [](Server& s) { s.Local.NodeID.clear(); },
                  .body = kDenied + ": service channel entry node mismatch"},
        LeaseCase{.name = "Expired",
                  .before =
                      [](LeaseDraft& d) {
                        // One second is enough even if the text drops fractions of a second, as
                        // that moves the expiry further into the past.
                        d.set("expires_at", jsonString((Time::now() - 1s).format_rfc3339()));
                      },
                  .body = kDenied + ": service channel lease expired"},
        LeaseCase{.name = "NoExpiry",
                  .before = [](LeaseDraft& d) { d.erase("expires_at"); },
                  .body = kDenied + ": service channel lease expiry required"},
        LeaseCase{.name = "ContractRefused",
                  .before =
                      [](LeaseDraft& d) {
                        // Naming the schema turns the checks on, and the fields left out then fail
                        // them. Without a schema version the same empty contract would pass.
                        d.set("data_plane",
                              "{\"schema_version\":\"qim.fabric_service_channel_data_plane.v1\"}");
                      },
                  .body = kDenied + ": unsupported service channel data-plane contract"}),
    [](const auto& info) { return info.param.name; });

// The contract's mode alone forces the fallback here, although the lease status is "active" and
// names route r1. The node then must not offer r1 to the ingress, and with no control plane
// configured the request ends in 503.
TEST_F(ServiceChannelRouteTest, DegradedModeForcesFallbackWithoutPreferredRoute) {
  serve(server());
  LeaseDraft d = lease();
  auto contract = goodContract();
  contract.Mode = "degraded_backend_fallback";
  d.set("data_plane", json::marshal(contract).value_or(""));
  auto r = call("POST", loop->url(kChannel), signedHeaders(d.text()), "abc");
  // No control plane to pass on to: the fallback cannot happen.
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "mesh synthetic route not found\n");
  EXPECT_TRUE(ingress->preferred().empty());
  auto entries = records.entries();
  // Admission is recorded before the fallback is tried, so its failure adds a second entry instead
  // of replacing the first.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].ForceBackendFallback);
  EXPECT_EQ(entries[0].PreferredRouteID, "");
  EXPECT_EQ(entries[1].Event, "fabric_service_channel_data_plane_violation");
}

// The lease demands the fallback while its contract forbids it. The contract itself is valid with
// "disabled", so the request is admitted and then blocked. An upload learns of it through 503, a
// download gets the 204 of an empty poll, and both leave one violation.
TEST_F(ServiceChannelRouteTest, ForcedFallbackUnderDisabledPolicyIsOneViolation) {
  serve(server());
  LeaseDraft d = lease();
  d.set("status", "\"degraded_fallback\"");
  auto contract = goodContract();
  contract.BackendRelayPolicy = "disabled";
  d.set("data_plane", json::marshal(contract).value_or(""));
  auto up = call("POST", loop->url(kChannel), signedHeaders(d.text()), "abc");
  EXPECT_EQ(up.status, 503);
  EXPECT_EQ(up.body, "mesh synthetic route not found\n");
  auto down = call("GET", loop->url(kChannel + "?timeout_ms=10"), signedHeaders(d.text()));
  EXPECT_EQ(down.status, 204);
  // The block may not turn into a quiet use of the fabric route: neither direction touches the
  // ingress.
  EXPECT_TRUE(ingress->sends().empty());
  EXPECT_TRUE(ingress->receives().empty());
  std::vector<FabricServiceChannelAccessLogEntry> violations;
  for (const auto& e : records.entries()) {
    // Accepted requests are recorded as well, so the violations have to be picked out before they
    // are counted.
    if (e.Event == "fabric_service_channel_data_plane_violation") violations.push_back(e);
  }
  ASSERT_EQ(violations.size(), 2u);
  for (const auto& v : violations) {
    EXPECT_EQ(v.ViolationStatus, "backend_fallback_blocked_by_policy");
    EXPECT_EQ(v.ViolationReason, "mesh synthetic route not found");
    EXPECT_EQ(v.BackendRelayPolicy, "disabled");
    EXPECT_EQ(v.ChannelID, "ch1");
    // Holds for the download too, whose URL had "?timeout_ms=10" behind the path.
    EXPECT_EQ(v.Path, kChannel);
  }
  EXPECT_EQ(violations[0].Method, "POST");
  EXPECT_EQ(violations[1].Method, "GET");
}

// The lease is sound and the route is tried, but the send fails and there is no control plane to
// take the packet. This answers 502, unlike the 503 of a forced fallback that cannot happen, and
// the violation has a status of its own.
TEST_F(ServiceChannelRouteTest, FailedSendWithoutPassOnIsAViolation) {
  serve(server());
  ingress->script_send(fail(ErrForwardPeerUnavailable.wrap("n2")));
  auto r = call("POST", loop->url(kChannel), signedHeaders(lease().text()), "abc");
  EXPECT_EQ(r.status, 502);
  auto entries = records.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].ViolationStatus, "fabric_route_send_failed_backend_fallback_blocked");
  // The reason is the full text of the send error, including the "n2" wrapped into it above.
  EXPECT_EQ(entries[1].ViolationReason, "production mesh next peer is unavailable: n2");
}

// ---------------------------------------------------------------------------
// Introspection against the dev control plane
// ---------------------------------------------------------------------------

class IntrospectionTest : public ServiceChannelRouteTest {
 protected:
  // The base fixture goes first because the service-channel service below is built on its key.
  // That is the key whose public half server() configures, so leases issued by this control plane
  // verify on the node. The log callback takes the lock because lines can arrive while a test is
  // reading them.
  void SetUp() override {
    ServiceChannelRouteTest::SetUp();
    auto started = devcp::ControlPlane::start({.call_log = [this](std::string_view line) {
      std::lock_guard lk(mu);
      cpLog.emplace_back(line);
    }});
    ASSERT_TRUE(started);
    cp = std::move(*started);
    channels.emplace(*key);
    ASSERT_TRUE(channels->register_routes(*cp));
    // Target of a forced fallback for downloads. It answers 204 unless a test sets another answer.
    // The pattern starts at /clusters, as the base URL already holds /api/v1.
    ASSERT_TRUE(cp->route("client_packets", "GET",
                          "/clusters/{c}/vpn-connections/{v}/tunnel/client/packets",
                          [](http::ResponseWriter& w, http::Request&, const devcp::Params&) {
                            w.write_header(204);
                          }));
  }
  Server introspecting() {
    Server s = server();
    // The extra slash is deliberate: the recorded paths must still show a single one after
    // /api/v1.
    s.BackendProxyBaseURL = cp->base_url() + "/";
    return s;
  }
  std::string route() const { return std::string(devcp::IntrospectServiceChannelRoute); }
  // Sets a fixed reply for introspection in place of the one the service would work out from its
  // issued tokens. It stays until the next call, so tests with several requests set it again when
  // they need another.
  void answer(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
    cp->set_answer(route(), {.status = status, .body = std::move(body), .delay = delay});
  }
  // An empty header list stands for the usual token header. A request with no headers at all has
  // to be made with call().
  hc::Response post(const std::string& target = kChannel, hc::Headers h = {}) {
    if (h.empty()) h = {{"X-QIM-Service-Channel-Token", kToken}};
    return call("POST", loop->url(target), h, "abc");
  }

  // The log outlives the control plane: a stalled answer still being served
  // when a test ends is logged while the control plane shuts down.
  std::mutex mu;
  // Guarded by mu, for readers in the tests as well as for the callback.
  std::vector<std::string> cpLog;
  std::unique_ptr<devcp::ControlPlane> cp;
  std::optional<devcp::ServiceChannelService> channels;
};

// Pins down what the node sends to the control plane, byte for byte, and how it reads the reply.
// The blank preferred route in the reply must give way to the primary one, so the ingress is
// offered r7.
TEST_F(IntrospectionTest, RequestBodyAndHeadersAreExact) {
  serve(introspecting());
  answer(200,
         "{\"fabric_service_channel_introspection\":{\"allowed\":true,"
         "\"selected_entry_node_id\":\"n1\",\"preferred_route_id\":\" \","
         "\"primary_route\":{\"route_id\":\"r7\"}}}");
  // The token comes by Authorization here, and the class in mixed case to show that "Bulk" is sent
  // and recorded as "bulk".
  auto r = post(kChannel, {{"Authorization", "Bearer " + kToken}, {"X-QIM-Channel-Class", "Bulk"}});
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(r.header("X-QIM-Service-Channel-Accepted-By").value_or(""), "introspection");
  auto calls = cp->calls(route());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].raw_path, "/api/v1/clusters/c1/fabric/service-channels/ch1/introspect");
  EXPECT_EQ(calls[0].body,
            "{\"channel_class\":\"bulk\",\"entry_node_id\":\"n1\",\"resource_id\":\"v1\","
            "\"service_class\":\"vpn_packets\",\"token\":\"qim_svc_tok1\"}");
  EXPECT_EQ(calls[0].headers.get("Content-Type"), "application/json");
  EXPECT_EQ(calls[0].headers.get("X-QIM-Entry-Node"), "n1");
  EXPECT_EQ(calls[0].headers.get("X-QIM-Entry-Cluster"), "c1");
  // The token travels in the body alone; the client's Authorization header is not copied to the
  // control plane.
  EXPECT_FALSE(calls[0].headers.has("Authorization"));
  EXPECT_EQ(ingress->preferred(), std::vector<std::string>{"r7"});
  ASSERT_EQ(records.entries().size(), 1u);
  EXPECT_EQ(records.entries()[0].AcceptedBy, "introspection");
  EXPECT_EQ(records.entries()[0].ChannelClass, "bulk");
}

// Uses no fixed answer, so the control plane decides from the tokens it has issued. This ties
// together issuing, signing and introspection with one key.
TEST_F(IntrospectionTest, IssuedTokenIsAdmittedByTheDevControlPlane) {
  serve(introspecting());
  auto issued = channels->issue(
      {.cluster_id = "c1", .channel_id = "ch1", .resource_id = "v1", .entry_node_id = "n1"});
  ASSERT_TRUE(issued);
  EXPECT_TRUE(issued->token.starts_with(FabricServiceChannelTokenPrefix));
  EXPECT_EQ(post(kChannel, {{"X-QIM-Service-Channel-Token", issued->token}}).status, 202);
  // The same token with its signed lease needs no introspection.
  EXPECT_EQ(
      post(kChannel, {{"X-QIM-Service-Channel-Token", issued->token},
                      {"X-QIM-Service-Channel-Authority-Payload", issued->payload_header},
                      {"X-QIM-Service-Channel-Authority-Signature", issued->signature_header}})
          .status,
      202);
  // Two requests were admitted but one call was made: the signed lease was settled on the node.
  // The count is taken before the next request, which introspects again.
  EXPECT_EQ(cp->calls(route()).size(), 1u);
  auto other = post(kChannel, {{"X-QIM-Service-Channel-Token", "qim_svc_unknown"}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.body, kDenied + ": service channel introspection denied\n");
}

TEST_F(IntrospectionTest, StallFailsWithinTheLimit) {
  serve(introspecting());
  // The body would be read as "not allowed" if the node waited for it, giving "denied". The
  // expected "unavailable" thus proves that the wait was cut short.
  answer(200, "{}", 5s);
  const auto start = std::chrono::steady_clock::now();
  auto r = post();
  // The bound lies between the node's limit and the 5 s delay, leaving room for a slow machine. A
  // steady clock is not moved by changes to the system time.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kDenied + ": service channel introspection unavailable\n");
}

// Walks through replies that must not admit the request, from the status line down to the
// contract. A 201 is refused even with "allowed" set to true. The 70,000 byte reason is valid
// JSON, so its refusal comes from the size limit. The last case passes introspection itself and is
// refused by the contract check that follows on the lease.
TEST_F(IntrospectionTest, Answers) {
  serve(introspecting());
  // Brings its own quotes, so it is put into the reply text without any.
  const std::string past = jsonString((Time::now() - 1s).format_rfc3339());
  const std::vector<std::tuple<std::string, int, std::string, std::string>> cases = {
      {"Created", 201, "{\"fabric_service_channel_introspection\":{\"allowed\":true}}",
       "service channel introspection denied"},
      {"NotAllowed", 200, "{\"fabric_service_channel_introspection\":{\"allowed\":false}}",
       "service channel introspection denied"},
      {"Empty", 200, "", "invalid service channel introspection response"},
      {"WrongType", 200, "{\"fabric_service_channel_introspection\":{\"allowed\":\"yes\"}}",
       "invalid service channel introspection response"},
      {"TooLarge", 200,
       "{\"fabric_service_channel_introspection\":{\"allowed\":true,\"reason\":\"" +
           std::string(70000, 'r') + "\"}}",
       "invalid service channel introspection response"},
      {"OtherEntryNode", 200,
       "{\"fabric_service_channel_introspection\":{\"allowed\":true,\"selected_entry_node_id\":"
       "\"n9\"}}",
       "service channel entry node mismatch"},
      {"Expired", 200,
       "{\"fabric_service_channel_introspection\":{\"allowed\":true,\"expires_at\":" + past + "}}",
       "service channel lease expired"},
      {"BadContract", 200,
       "{\"fabric_service_channel_introspection\":{\"allowed\":true,\"data_plane\":"
       "{\"schema_version\":\"v0\"}}}",
       "unsupported service channel data-plane contract"},
  };
  for (const auto& [name, status, body, detail] : cases) {
    answer(status, body);
    auto r = post();
    EXPECT_EQ(r.status, 403) << name;
    EXPECT_EQ(r.body, kDenied + ": " + detail + "\n") << name;
  }
  // None of the refused requests may leave an access record.
  EXPECT_TRUE(records.entries().empty());
}

// Both halves run against the same node with no ID. A reply that names n1 cannot be matched and is
// refused, while one that names nobody is accepted.
TEST_F(IntrospectionTest, NamedEntryNodeWithUnknownLocalIDIsAMismatch) {
  Server s = introspecting();
  s.Local.NodeID.clear();
  serve(std::move(s));
  answer(200,
         "{\"fabric_service_channel_introspection\":{\"allowed\":true,"
         "\"selected_entry_node_id\":\"n1\"}}");
  auto r = post();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kDenied + ": service channel entry node mismatch\n");
  answer(200, "{\"fabric_service_channel_introspection\":{\"allowed\":true}}");
  EXPECT_EQ(post().status, 202) << "no entry node named, none to match";
}

TEST_F(IntrospectionTest, RedirectIsDeniedAndNotFollowed) {
  serve(introspecting());
  // The trap answers 200, so following a redirect would show twice: as a call recorded here, and
  // as an "invalid response" instead of "denied", because the trap's body is empty.
  ASSERT_TRUE(cp->route(
      "elsewhere", "POST", "/elsewhere",
      [](http::ResponseWriter& w, http::Request&, const devcp::Params&) { w.write_header(200); }));
  // 307 and 308 keep the method and body when followed, so they would carry the token along. 302
  // must be refused in the same way.
  for (int status : {307, 308, 302}) {
    cp->set_answer(
        route(),
        {.status = status, .body = "", .headers = {{"Location", cp->base_url() + "/elsewhere"}}});
    auto r = post();
    EXPECT_EQ(r.status, 403) << status;
    EXPECT_EQ(r.body, kDenied + ": service channel introspection denied\n") << status;
  }
  EXPECT_TRUE(cp->calls("elsewhere").empty());
}

// The counterpart to the fallback tests without a control plane: the download is answered with the
// control plane's "pkt" and the ingress is never asked. The preferred route r1 in the reply is
// dropped because the fallback is forced.
TEST_F(IntrospectionTest, ForcedFallbackFromTheReplyIsPassedOn) {
  serve(introspecting());
  answer(200,
         "{\"fabric_service_channel_introspection\":{\"allowed\":true,"
         "\"force_backend_fallback\":true,\"preferred_route_id\":\"r1\"}}");
  cp->set_answer("client_packets",
                 {.status = 200, .body = "pkt", .content_type = "application/octet-stream"});
  auto r = call("GET", loop->url(kChannel + "?timeout_ms=10&service_channel_token=" + kToken));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "pkt");
  EXPECT_TRUE(ingress->receives().empty());
  EXPECT_TRUE(ingress->preferred().empty());
  auto passed = cp->calls("client_packets");
  ASSERT_EQ(passed.size(), 1u);
  EXPECT_EQ(passed[0].raw_path, "/api/v1/clusters/c1/vpn-connections/v1/tunnel/client/packets");
  // The query is passed on unchanged, token included, since the control plane receives the
  // client's request as it came.
  EXPECT_EQ(passed[0].raw_query, "timeout_ms=10&service_channel_token=" + kToken);
  // A fallback that works is no violation, so the acceptance is the single entry.
  ASSERT_EQ(records.entries().size(), 1u);
  EXPECT_TRUE(records.entries()[0].ForceBackendFallback);
}

// Ids are decoded from the incoming path and must be encoded again on the way out. Cluster "x?y"
// would otherwise cut the URL at the question mark and turn the rest into a query.
TEST_F(IntrospectionTest, IdsArriveEncodedAsSegments) {
  serve(introspecting());
  answer(200,
         "{\"fabric_service_channel_introspection\":{\"allowed\":true,"
         "\"force_backend_fallback\":true}}");
  cp->set_answer("client_packets", {.status = 204});
  // Through the route: a decoded path cannot hold "/" inside an id.
  auto r = call("GET",
                loop->url("/api/v1/clusters/x%3Fy/fabric/service-channels/ch1/vpn-connections/"
                          "v%20%25/packets"),
                {{"X-QIM-Service-Channel-Token", kToken}});
  EXPECT_EQ(r.status, 204);
  auto calls = cp->calls(route());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].raw_path, "/api/v1/clusters/x%3Fy/fabric/service-channels/ch1/introspect");
  // Catches the unescaped "?", which would show up here as a query.
  EXPECT_EQ(calls[0].raw_query, "");
  auto passed = cp->calls("client_packets");
  ASSERT_EQ(passed.size(), 1u);
  // The resource "v %" was decoded from "v%20%25" and has to come out in the same form.
  EXPECT_EQ(passed[0].raw_path,
            "/api/v1/clusters/x%3Fy/vpn-connections/v%20%25/tunnel/client/packets");

  // Directly, as the WebSocket and remote-workspace routes call it.
  auto req = http::Request::make("GET", "/x");
  ASSERT_TRUE(req);
  auto lease = introspectFabricServiceChannelLease(introspecting(), *req, "x?y", "a/b", "r#1",
                                                   "vpn_packets", "vpn_packet", kToken);
  // Two layers to open: the result fails on a refusal, and the optional inside is empty when there
  // is no control plane to ask.
  ASSERT_TRUE(lease) << lease.error().message();
  ASSERT_TRUE(*lease);
  EXPECT_EQ((*lease)->ChannelID, "a/b");
  // The reply gives neither a lease status nor a route status, so both values are filled in by the
  // forced fallback.
  EXPECT_EQ((*lease)->Status, "degraded_fallback");
  EXPECT_EQ((*lease)->PrimaryRoute.Status, "missing_route_intent");
  calls = cp->calls(route());
  // The recorded calls add up over the test: one from the route above, one from the direct call.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].raw_path, "/api/v1/clusters/x%3Fy/fabric/service-channels/a%2Fb/introspect");
  // The resource id goes into the JSON body, where "#" needs no escaping, and not into the path.
  EXPECT_NE(calls[1].body.find("\"resource_id\":\"r#1\""), std::string::npos);
}

// Sends a marked token along a failing fallback and a refused request, then searches what the
// node, the control plane and the access log wrote. The refused request repeats the token in the
// service class header, so a log line quoting the bad value would be caught as well.
TEST_F(IntrospectionTest, QueryTokenAppearsInNoRecordOrLogLine) {
  serve(introspecting());
  answer(200,
         "{\"fabric_service_channel_introspection\":{\"allowed\":true,"
         "\"force_backend_fallback\":true}}");
  cp->set_answer("client_packets", {.status = 502});
  auto r = call("GET", loop->url(kChannel + "?service_channel_token=qim_svc_SECRET&timeout_ms=1"));
  // The control plane's own status reaches the client. The failure matters here because error
  // paths tend to write log lines too.
  EXPECT_EQ(r.status, 502);
  auto bad = call("GET", loop->url(kChannel + "?service_channel_token=qim_svc_SECRET"),
                  {{"X-QIM-Service-Class", "qim_svc_SECRET"}});
  EXPECT_EQ(bad.status, 403);
  std::vector<std::string> lines = loop->log();
  {
    // The lock is needed for the copy because the control plane may still be adding lines.
    std::lock_guard lk(mu);
    lines.insert(lines.end(), cpLog.begin(), cpLog.end());
  }
  for (const auto& e : records.entries()) lines.push_back(json::marshal(e).value_or(""));
  // Without any record the search below would pass without having looked at the access log.
  ASSERT_FALSE(records.entries().empty());
  for (const std::string& line : lines) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace qim::mesh
