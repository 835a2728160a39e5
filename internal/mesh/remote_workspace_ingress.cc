/*
 * Takes a request from path to reply in one pass: split the path, admit the request against its
 * service-channel lease, record the access, read a bounded body, check the frame batch, derive the
 * adapter session id and hand the batch to the sink. A step that fails writes its own answer and
 * ends the request, so the order decides which error a client sees. The admission decision, not
 * the body, supplies the channel class the batch must match and the route that enters the session
 * id. Frame channels and directions are judged by one constant table.
 */
#include "internal/mesh/remote_workspace_ingress.h"

#include <array>
#include <string>
#include <vector>

#include "internal/mesh/server.h"
#include "internal/mesh/service_channel.h"
#include "internal/meshproto/record_fields.h"
#include "internal/platform/crypto.h"
#include "internal/platform/strings.h"

namespace qim::mesh {

namespace http = platform::http;

namespace {

constexpr std::string_view kServiceClass = "remote_workspace";
constexpr std::string_view kAdapterSessionPrefix = "qim-rw-adapter-session-";

// One row per frame channel, with a flag for each direction word. The bidirectional flag is
// separate and is not derived from the other two. Channel names must be lower case, because the
// lookup folds only the requested name.
struct FrameRule {
  std::string_view channel;
  bool adapterToClient;
  bool clientToAdapter;
  bool bidirectional;
};
constexpr std::array<FrameRule, 9> kFrameRules = {{
    {"audio", true, false, false},
    {"cursor", true, false, false},
    {"display", true, false, false},
    {"telemetry", true, false, false},
    {"input", false, true, false},
    {"device", true, true, true},
    {"control", true, true, true},
    {"clipboard", true, true, true},
    {"file_transfer", true, true, true},
}};

// The result points into the constant table, so it stays valid for the whole run; null means an
// unknown channel.
const FrameRule* frameRule(std::string_view channel) {
  const std::string c = strings::TrimLower(channel);
  for (const FrameRule& rule : kFrameRules) {
    if (rule.channel == c) return &rule;
  }
  return nullptr;
}

// Writes `reply` (sorted keys, a line feed after it) with status 202.
void writeAccepted(http::ResponseWriter& w, const json::Object& reply) {
  // Marshalled before any header or status is set, so a failure can still be answered with 500.
  auto body = json::marshal(reply);
  if (!body) return http::error(w, body.error().message(), 500);
  w.header().set("Content-Type", "application/json");
  w.write_header(202);
  (void)w.write(*body + "\n");
}

json::Any text(std::string_view s) { return json::Any::of(std::string(s)); }

}  // namespace

// Ties each JSON key to its member; a member added to the probe needs a line here as well.
template <detail::RecordOf<remoteWorkspaceFrameBatchProbe> R, class V>
static void fields(R& p, V& v) {
  v("schema_version", p.SchemaVersion);
  v("probe_only", p.ProbeOnly);
  v("service_class", p.ServiceClass);
  v("channel_class", p.ChannelClass);
  v.omitempty("adapter_contract_id", p.AdapterContractID);
  v("frames", p.Frames);
}

static Status read_json(const json::Value& v, remoteWorkspaceFrameBatchProbe& p,
                        const json::Scope& at) {
  return detail::readFields(v, p, at, "remoteWorkspaceFrameBatchProbe");
}

std::optional<remoteWorkspacePath> parseFabricServiceChannelRemoteWorkspacePath(
    std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // An empty entry marks a variable segment: 3 is the cluster, 6 the channel, 8 the resource and
  // 10 the stream class.
  constexpr std::array<std::string_view, 11> shape = {
      "api", "v1",      "clusters", "", "fabric", "service-channels", "", "remote-workspaces",
      "",    "streams", ""};
  std::array<std::string_view, 11> segs;
  std::size_t n = 0;
  while (true) {
    // Tested before the store, so a twelfth segment ends the parse instead of writing past the
    // array.
    if (n == segs.size()) return std::nullopt;
    const std::size_t slash = path.find('/');
    segs[n++] = path.substr(0, slash);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (n != segs.size()) return std::nullopt;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    // A doubled slash inside the path yields an empty segment, which fails both ways: a variable
    // segment must have text and a fixed one must equal its word.
    if (shape[i].empty() ? segs[i].empty() : segs[i] != shape[i]) return std::nullopt;
  }
  remoteWorkspacePath p{.ClusterID = std::string(segs[3]),
                        .ChannelID = std::string(segs[6]),
                        .ResourceID = std::string(segs[8])};
  // Compared before folding, so "WS" is not the WebSocket form; it becomes the stream class "ws"
  // and goes through admission like any other class.
  if (segs[10] == "ws") {
    p.WebSocket = true;
  } else {
    p.StreamClass = strings::TrimLower(segs[10]);
  }
  return p;
}

bool isAllowedRemoteWorkspaceAdapterFrameChannel(std::string_view channel) {
  return frameRule(channel) != nullptr;
}

bool isAllowedRemoteWorkspaceAdapterFrameDirection(std::string_view channel,
                                                   std::string_view direction) {
  const FrameRule* rule = frameRule(channel);
  if (!rule) return false;
  const std::string d = strings::TrimLower(direction);
  // For display the row is true, false, false, so "adapter_to_client" passes while "bidirectional"
  // is refused.
  return (d == "adapter_to_client" && rule->adapterToClient) ||
         (d == "client_to_adapter" && rule->clientToAdapter) ||
         (d == "bidirectional" && rule->bidirectional);
}

// The first failed check decides the text: batch fields come first, then the frames in order, each
// by channel, direction, encoding and length. Folding is done on copies, so the returned probe
// keeps the client's spelling, such as " Display ".
Result<remoteWorkspaceFrameBatchProbe> validateRemoteWorkspaceFrameBatchProbe(
    std::string_view body, std::string_view requiredChannelClass) {
  auto fail = [](std::string_view text) { return std::unexpected(Error(std::string(text))); };
  remoteWorkspaceFrameBatchProbe p;
  if (!json::unmarshal(body, p, {.strict = true}))
    return fail("invalid remote workspace frame batch probe");
  if (p.SchemaVersion != RemoteWorkspaceFrameBatchSchemaVersion) {
    return fail("unsupported remote workspace frame batch schema");
  }
  if (!p.ProbeOnly) return fail("remote workspace payload forwarding is not implemented");
  if (strings::TrimLower(p.ServiceClass) != kServiceClass) {
    return fail("remote workspace frame batch service class mismatch");
  }
  if (strings::TrimLower(p.ChannelClass) != strings::TrimLower(requiredChannelClass)) {
    return fail("remote workspace frame batch channel class mismatch");
  }
  if (p.Frames.empty() || p.Frames.size() > maxRemoteWorkspaceProbeFrames) {
    return fail("remote workspace frame batch probe must contain 1..32 frames");
  }
  for (const RemoteWorkspaceFrameProbeRecord& f : p.Frames) {
    if (!isAllowedRemoteWorkspaceAdapterFrameChannel(f.Channel)) {
      return fail("unsupported remote workspace adapter frame channel");
    }
    if (!isAllowedRemoteWorkspaceAdapterFrameDirection(f.Channel, f.Direction)) {
      return fail("unsupported remote workspace adapter frame direction");
    }
    const std::string encoding = strings::TrimLower(f.PayloadEncoding);
    if (!encoding.empty() && encoding != "none" && encoding != "base64") {
      return fail("unsupported remote workspace frame payload encoding");
    }
    // The length is signed, so negative values need their own test; 0 and 4096 pass, -1 and 4097
    // do not.
    if (f.PayloadLength < 0 || f.PayloadLength > maxRemoteWorkspaceFramePayloadBytes) {
      return fail("remote workspace frame payload length out of bounds");
    }
  }
  return p;
}

std::string remoteWorkspaceAdapterSessionID(std::string_view clusterID, std::string_view channelID,
                                            std::string_view resourceID,
                                            std::string_view preferredRouteID) {
  std::string joined;
  joined.append(strings::TrimSpace(clusterID));
  // Each later part gets a zero byte before it even when empty, so "ab" and "c" never join to the
  // same text as "a" and "bc". Channel class and frames are not hashed, so batches that differ
  // only in these share a session.
  for (std::string_view part : {channelID, resourceID, preferredRouteID}) {
    joined.push_back('\0');
    joined.append(strings::TrimSpace(part));
  }
  return std::string(kAdapterSessionPrefix) + crypto::sha256_hex(joined).substr(0, 24);
}

bool handleFabricServiceChannelRemoteWorkspaceIngress(const Server& s, http::ResponseWriter& w,
                                                      http::Request& r) {
  auto p = parseFabricServiceChannelRemoteWorkspacePath(r.path);
  if (!p) return false;
  if (p->WebSocket) {
    http::error(w, "remote workspace service-channel websocket forwarding is not implemented", 501);
    return true;
  }
  auto decision = validateFabricServiceChannelRequest(s, w, r, p->ClusterID, p->ChannelID,
                                                      p->ResourceID, kServiceClass, p->StreamClass);
  // The validator has already written the refusal, so nothing may be added here.
  if (!decision) return true;
  // Set before any status goes out, so the 405, 400 and 503 answers below carry it too.
  w.header().set("X-QIM-Service-Channel-Accepted-By", decision->AcceptedBy);
  logFabricServiceChannelAccess(s, r, p->ClusterID, p->ChannelID, p->ResourceID, *decision);

  if (r.method != "GET" && r.method != "POST") {
    w.write_header(405);
    return true;
  }
  json::Object reply{
      {"schema_version", text(RemoteWorkspaceIngressProbeSchemaVersion)},
      {"accepted", json::Any::of(true)},
      {"service_class", text(kServiceClass)},
      {"channel_class", text(decision->ChannelClass)},
      {"channel_id", text(p->ChannelID)},
      {"resource_id", text(p->ResourceID)},
      {"data_plane", text("validated")},
  };
  // Stays empty for GET, whose body is not read, and so leads into the same branch as a blank
  // POST.
  std::string body;
  if (r.method == "POST") {
    auto read = r.read_body(maxRemoteWorkspaceProbeBodyBytes);
    if (!read) {
      http::error(w, "invalid remote workspace probe payload", 400);
      return true;
    }
    body = std::move(*read);
  }
  if (strings::TrimSpace(body).empty()) {
    reply["payload_flow"] = text("not_implemented");
    writeAccepted(w, reply);
    return true;
  }

  auto probe = validateRemoteWorkspaceFrameBatchProbe(body, decision->ChannelClass);
  if (!probe) {
    http::error(w, probe.error().message(), 400);
    return true;
  }
  const std::string sessionID = remoteWorkspaceAdapterSessionID(
      p->ClusterID, p->ChannelID, p->ResourceID, decision->PreferredRouteID);
  std::string_view flow = "validated_probe_only";
  if (s.RemoteWorkspaceFrameSink) {
    // Takes the frames by move but copies the contract id, which the reply still needs.
    RemoteWorkspaceFrameBatchDelivery delivery{
        .ClusterID = p->ClusterID,
        .ChannelID = p->ChannelID,
        .ResourceID = p->ResourceID,
        .AdapterSessionID = sessionID,
        .ServiceClass = std::string(kServiceClass),
        .ChannelClass = decision->ChannelClass,
        .AdapterContractID = probe->AdapterContractID,
        .Frames = std::move(probe->Frames),
        .AcceptedBy = decision->AcceptedBy,
        .PreferredRouteID = decision->PreferredRouteID,
    };
    auto receipt =
        s.RemoteWorkspaceFrameSink->AcceptRemoteWorkspaceFrameBatchProbe(r.context(), delivery);
    if (!receipt) {
      http::error(w, receipt.error().message(), 503);
      return true;
    }
    reply["adapter_delivery"] = json::Any::of(*receipt);
    // Counted from the delivery, because the probe's own frame list has been moved from.
    reply["frame_count"] = json::Any::of(delivery.Frames.size());
    flow = "delivered_probe_only";
  } else {
    reply["frame_count"] = json::Any::of(probe->Frames.size());
  }
  reply["adapter_session_id"] = text(sessionID);
  reply["payload_flow"] = text(flow);
  reply["frame_batch_schema"] = text(probe->SchemaVersion);
  reply["adapter_contract_id"] = text(probe->AdapterContractID);
  writeAccepted(w, reply);
  return true;
}

}  // namespace qim::mesh
