#include "internal/client/client.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <functional>
#include <utility>

#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::client {

namespace httpclient = platform::httpclient;

const Error ErrReplyTooLarge = Error::sentinel("control plane reply too large");
const Error ErrEmptyReply = Error::sentinel("empty reply from control plane");

namespace {

// What a request function does with a success reply's body.
enum class ReplyBody {
  Skip,   // not read at all: the call returns once the status is known
  JSON,   // read up to kMaxJSONReplyBytes; the first JSON value is decoded
  Bytes,  // read up to vpnPacketBatchMaxBytes
};

// Where a request may be redirected.
enum class Redirects {
  Usual,       // the HTTP client's rules
  SameOrigin,  // only to the same scheme, host and port (the body holds a secret)
};

bool is_success(int status) { return status >= 200 && status <= 299; }

Error reply_too_large() {
  return ErrReplyTooLarge.wrap(fmt::format("more than {} bytes", kMaxJSONReplyBytes));
}

// Runs one request and applies the status rules shared by every call.
Result<httpclient::Response> round_trip(httpclient::Client& http, const Context& ctx,
                                        std::string_view method, std::string url,
                                        std::string_view content_type, std::string body,
                                        ReplyBody reply, Redirects redirects) {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = std::move(url);
  if (!content_type.empty()) req.headers.push_back({"Content-Type", std::string(content_type)});
  req.body = std::move(body);
  req.same_origin_redirects_only = redirects == Redirects::SameOrigin;
  bool announced_too_large = false;
  switch (reply) {
    case ReplyBody::Skip:
      req.read_body = false;
      break;
    case ReplyBody::JSON:
      // An error status is reported without its body being read, and a body
      // announced larger than the cap is refused before any of it is read.
      req.on_response = [&announced_too_large](const httpclient::Response& r) {
        if (!is_success(r.status)) return false;
        auto length = r.header("Content-Length");
        size_t n = 0;
        if (length && std::from_chars(length->data(), length->data() + length->size(), n).ec ==
                          std::errc::result_out_of_range) {
          n = SIZE_MAX;
        }
        if (length && n > kMaxJSONReplyBytes) {
          announced_too_large = true;
          return false;
        }
        return true;
      };
      req.body_limit = kMaxJSONReplyBytes;
      break;
    case ReplyBody::Bytes:
      req.on_response = [](const httpclient::Response& r) {
        return is_success(r.status) && r.status != 204;
      };
      req.body_limit = vpnPacketBatchMaxBytes;
      break;
  }
  auto resp = http.send(ctx, req);
  if (!resp) return fail(resp.error());
  if (!is_success(resp->status)) return fail(errorf("backend returned status {}", resp->status));
  if (reply == ReplyBody::JSON && (announced_too_large || resp->body_truncated)) {
    return fail(reply_too_large());
  }
  return resp;
}

using ReplyDecoder = std::function<Status(const json::Value&)>;

// Decodes the first JSON value of a success reply. A body that ended early
// because reading failed reports the read failure, as a streaming decoder
// would; a complete first value wins over whatever happened after it.
Status decode_reply(const httpclient::Response& resp, const ReplyDecoder& decode) {
  auto doc = json::Document::parse(resp.body);
  if (!doc) {
    const std::string& msg = doc.error().message();
    if (resp.body_error && (msg == "EOF" || msg == "unexpected EOF")) return fail(*resp.body_error);
    // A blank body says so in the operator's words; the decoder's "EOF" stays.
    if (msg == "EOF") return fail(ErrEmptyReply.wrap(doc.error()));
    return fail(doc.error());
  }
  return decode(doc->root());
}

template <class Rec>
ReplyDecoder into(Rec& out) {
  return [&out](const json::Value& root) { return json::decode(root, out); };
}

// Reads the single member `key` of a reply envelope into `out`.
template <class T>
ReplyDecoder member_into(std::string_view key, T& out) {
  return [key, &out](const json::Value& root) {
    // The envelopes are anonymous records: Go names them "" in field errors.
    json::ObjectReader o(root, json::Scope{}, "", "struct");
    o.get(key, out);
    return o.finish();
  };
}

class Requests {
 public:
  Requests(httpclient::Client& http, const std::string& base, const Context& ctx,
           Redirects redirects = Redirects::Usual)
      : http_(http), base_(base), ctx_(ctx), redirects_(redirects) {}

  Status getJSON(std::string_view path, const ReplyDecoder& decode) {
    auto resp = round_trip(http_, ctx_, "GET", url(path), {}, {}, ReplyBody::JSON, redirects_);
    if (!resp) return fail(resp.error());
    return decode_reply(*resp, decode);
  }

  // `decode` empty: the reply body is not read.
  template <class Req>
  Status postJSON(std::string_view path, const Req& body, const ReplyDecoder& decode = {}) {
    auto text = json::marshal(body);
    if (!text) return fail(text.error());
    auto resp = round_trip(http_, ctx_, "POST", url(path), "application/json", std::move(*text),
                           decode ? ReplyBody::JSON : ReplyBody::Skip, redirects_);
    if (!resp) return fail(resp.error());
    if (!decode) return ok();
    return decode_reply(*resp, decode);
  }

  // The value of the reply envelope's member `key` (zero when missing).
  template <class T>
  Result<T> getMember(std::string_view path, std::string_view key) {
    T out{};
    if (Status st = getJSON(path, member_into(key, out)); !st) return fail(st.error());
    return out;
  }

  // The body, or nullopt for 204 or an empty body.
  Result<std::optional<std::string>> getBytes(std::string_view path) {
    auto resp = round_trip(http_, ctx_, "GET", url(path), {}, {}, ReplyBody::Bytes, redirects_);
    if (!resp) return fail(resp.error());
    if (resp->status == 204) return std::optional<std::string>();
    if (resp->body_error) return fail(*resp->body_error);
    if (resp->body.empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(resp->body));
  }

  Status postBytes(std::string_view path, std::string body) {
    auto resp = round_trip(http_, ctx_, "POST", url(path), "application/octet-stream",
                           std::move(body), ReplyBody::Skip, redirects_);
    if (!resp) return fail(resp.error());
    return ok();
  }

 private:
  std::string url(std::string_view path) const { return base_ + std::string(path); }

  httpclient::Client& http_;
  const std::string& base_;
  const Context& ctx_;
  Redirects redirects_;
};

// The characters of RFC 3986's pchar that may stand in a segment unchanged.
bool keep_in_segment(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string seg(std::string_view id) { return escapePathSegment(id); }

}  // namespace

std::string escapePathSegment(std::string_view id) {
  // "." and ".." would be removed or climb a level on the way; encoded they
  // are plain names.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  std::string out;
  out.reserve(id.size());
  for (char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (keep_in_segment(c)) {
      out += ch;
    } else {
      fmt::format_to(std::back_inserter(out), "%{:02X}", c);
    }
  }
  return out;
}

Client::Client(std::string baseURL)
    : baseURL_(std::move(baseURL)),
      http_(std::make_unique<httpclient::Client>(httpclient::Options{.timeout = kRequestTimeout})) {}
Client::~Client() = default;
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;

Client New(std::string baseURL) { return Client(std::move(baseURL)); }

void Client::setTimeout(std::chrono::milliseconds timeout) { http_->set_timeout(timeout); }

Result<EnrollResponse> Client::Enroll(const Context& ctx, const EnrollRequest& req) const {
  EnrollResponse resp;
  // The body holds the join token.
  Requests r(*http_, baseURL_, ctx, Redirects::SameOrigin);
  if (Status st = r.postJSON("/node-agents/enroll", req, into(resp)); !st) return fail(st.error());
  return resp;
}

Result<EnrollmentBootstrapResponse> Client::BootstrapEnrollment(
    const Context& ctx, std::string_view joinRequestID,
    const EnrollmentBootstrapRequest& req) const {
  EnrollmentBootstrapResponse resp;
  Requests r(*http_, baseURL_, ctx, Redirects::SameOrigin);
  auto path = fmt::format("/node-agents/enrollments/{}/bootstrap", seg(joinRequestID));
  if (Status st = r.postJSON(path, req, into(resp)); !st) return fail(st.error());
  return resp;
}

Status Client::Heartbeat(const Context& ctx, std::string_view clusterID, std::string_view nodeID,
                         const HeartbeatRequest& req, HeartbeatResponse& out) const {
  Requests r(*http_, baseURL_, ctx);
  auto path = fmt::format("/clusters/{}/nodes/{}/heartbeats", seg(clusterID), seg(nodeID));
  Status st = r.postJSON(path, req, into(out));
  if (!st) out = HeartbeatResponse{};
  return st;
}

Status Client::ReportTelemetry(const Context& ctx, std::string_view clusterID,
                               std::string_view nodeID, const TelemetryRequest& req) const {
  Requests r(*http_, baseURL_, ctx);
  return r.postJSON(fmt::format("/clusters/{}/nodes/{}/telemetry", seg(clusterID), seg(nodeID)),
                    req);
}

Status Client::ReportMeshLink(const Context& ctx, std::string_view clusterID,
                              const MeshLinkObservationRequest& req) const {
  Requests r(*http_, baseURL_, ctx);
  return r.postJSON(fmt::format("/clusters/{}/mesh/links", seg(clusterID)), req);
}

Result<qim::client::SyntheticMeshConfig> Client::SyntheticMeshConfig(
    const Context& ctx, std::string_view clusterID, std::string_view nodeID) const {
  qim::client::SyntheticMeshConfig cfg;
  Requests r(*http_, baseURL_, ctx);
  auto path =
      fmt::format("/clusters/{}/nodes/{}/mesh/synthetic-config", seg(clusterID), seg(nodeID));
  Status st = r.getJSON(
      path, [&cfg](const json::Value& root) { return readSyntheticMeshConfigReply(root, cfg); });
  if (!st) return fail(st.error());
  return cfg;
}

Result<std::vector<DesiredWorkload>> Client::DesiredWorkloads(const Context& ctx,
                                                              std::string_view clusterID,
                                                              std::string_view nodeID) const {
  Requests r(*http_, baseURL_, ctx);
  return r.getMember<std::vector<DesiredWorkload>>(
      fmt::format("/clusters/{}/nodes/{}/workloads/desired", seg(clusterID), seg(nodeID)),
      "desired_workloads");
}

Status Client::ReportWorkloadStatus(const Context& ctx, std::string_view clusterID,
                                    std::string_view nodeID, std::string_view serviceType,
                                    const WorkloadStatusRequest& req) const {
  Requests r(*http_, baseURL_, ctx);
  return r.postJSON(fmt::format("/clusters/{}/nodes/{}/workloads/{}/status", seg(clusterID),
                                seg(nodeID), seg(serviceType)),
                    req);
}

Result<std::vector<NodeVPNAssignment>> Client::NodeVPNAssignments(const Context& ctx,
                                                                  std::string_view clusterID,
                                                                  std::string_view nodeID) const {
  Requests r(*http_, baseURL_, ctx);
  return r.getMember<std::vector<NodeVPNAssignment>>(
      fmt::format("/clusters/{}/nodes/{}/vpn/assignments", seg(clusterID), seg(nodeID)),
      "vpn_assignments");
}

Status Client::ReportNodeVPNAssignmentStatus(const Context& ctx, std::string_view clusterID,
                                             std::string_view nodeID,
                                             std::string_view vpnConnectionID,
                                             const NodeVPNAssignmentStatusRequest& req) const {
  Requests r(*http_, baseURL_, ctx);
  return r.postJSON(fmt::format("/clusters/{}/nodes/{}/vpn/assignments/{}/status", seg(clusterID),
                                seg(nodeID), seg(vpnConnectionID)),
                    req);
}

Result<NodeVPNAssignmentLease> Client::AcquireNodeVPNAssignmentLease(
    const Context& ctx, std::string_view clusterID, std::string_view nodeID,
    std::string_view vpnConnectionID, const NodeVPNAssignmentLeaseAcquireRequest& req) const {
  NodeVPNAssignmentLease lease;
  Requests r(*http_, baseURL_, ctx);
  auto path = fmt::format("/clusters/{}/nodes/{}/vpn/assignments/{}/lease/acquire", seg(clusterID),
                          seg(nodeID), seg(vpnConnectionID));
  if (Status st = r.postJSON(path, req, member_into("lease", lease)); !st) return fail(st.error());
  return lease;
}

Status Client::RenewNodeVPNAssignmentLease(const Context& ctx, std::string_view clusterID,
                                           std::string_view nodeID,
                                           std::string_view vpnConnectionID,
                                           std::string_view leaseID,
                                           std::int64_t ttlSeconds) const {
  Requests r(*http_, baseURL_, ctx);
  return r.postJSON(fmt::format("/clusters/{}/nodes/{}/vpn/assignments/{}/lease/{}/renew",
                                seg(clusterID), seg(nodeID), seg(vpnConnectionID), seg(leaseID)),
                    NodeVPNAssignmentLeaseRenewRequest{.TTLSeconds = ttlSeconds});
}

Status Client::SendVPNGatewayPacketBatch(const Context& ctx, std::string_view clusterID,
                                         std::string_view vpnConnectionID,
                                         std::span<const Packet> packets) const {
  std::string body;
  appendVPNPacketBatch(body, packets);  // drops empty packets
  if (body.empty()) return ok();
  Requests r(*http_, baseURL_, ctx);
  return r.postBytes(fmt::format("/clusters/{}/vpn-connections/{}/tunnel/gateway/packets?batch=true",
                                 seg(clusterID), seg(vpnConnectionID)),
                     std::move(body));
}

Result<std::vector<Packet>> Client::ReceiveVPNGatewayPacketBatch(
    const Context& ctx, std::string_view clusterID, std::string_view vpnConnectionID,
    std::chrono::nanoseconds wait) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  Requests r(*http_, baseURL_, ctx);
  auto body = r.getBytes(
      fmt::format("/clusters/{}/vpn-connections/{}/tunnel/gateway/packets?batch=true&timeout_ms={}",
                  seg(clusterID), seg(vpnConnectionID), ms));
  if (!body) return fail(body.error());
  if (!*body) return std::vector<Packet>{};
  const auto& bytes = **body;
  return decodeVPNPacketBatch(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace qim::client
