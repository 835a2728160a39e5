#include "internal/platform/http/reverse_proxy.h"

#include <array>
#include <vector>

#include "internal/platform/httpclient/client.h"

namespace qim::platform::http {

namespace hc = platform::httpclient;

namespace {

constexpr size_t kReceivePiece = 256 << 10;

constexpr std::array<std::string_view, 9> kHopByHop = {"Connection",
                                                       "Proxy-Connection",
                                                       "Keep-Alive",
                                                       "Proxy-Authenticate",
                                                       "Proxy-Authorization",
                                                       "Te",
                                                       "Trailer",
                                                       "Transfer-Encoding",
                                                       "Upgrade"};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of every "Connection" value: the headers a
// sender marked as belonging to this connection only.
template <class Fields>
std::vector<std::string> connection_tokens(const Fields& fields) {
  std::vector<std::string> out;
  for (const auto& f : fields) {
    if (!iequals(f.name, "Connection")) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      auto comma = v.find(',');
      auto token = trim(v.substr(0, comma));
      if (!token.empty()) out.emplace_back(token);
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool listed(const std::vector<std::string>& tokens, std::string_view name) {
  for (const auto& t : tokens)
    if (iequals(t, name)) return true;
  return false;
}

// The host part of "ip:port" or "[v6]:port"; "" when it has no port.
std::string client_ip(std::string_view remote_addr) {
  auto colon = remote_addr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = remote_addr.substr(0, colon);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return {};
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return {};
  }
  return std::string(host);
}

// A "." or ".." segment in the decoded path.
bool has_dot_segment(std::string_view path) {
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view segment = path.substr(0, slash);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return false;
}

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<ProxyTarget> parse_proxy_target(std::string_view url) {
  // Go's url.Parse refuses control characters anywhere.
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  auto colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(url[i], i == 0)) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}')
      return std::nullopt;
  }
  // A port, when given, is digits (an IPv6 literal keeps its colons inside
  // brackets).
  std::string_view hostport = authority;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hostport.remove_prefix(close + 1);
    if (!hostport.empty() && hostport.front() != ':') return std::nullopt;
  } else if (auto c = hostport.find(':'); c != std::string_view::npos) {
    hostport.remove_prefix(c);
  } else {
    hostport = {};
  }
  if (!hostport.empty()) {
    for (char c : hostport.substr(1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  return ProxyTarget{.scheme = std::move(scheme), .host = std::string(authority)};
}

bool is_hop_by_hop_header(std::string_view name) {
  for (auto h : kHopByHop)
    if (iequals(h, name)) return true;
  return false;
}

ReverseProxy::ReverseProxy(ProxyTarget target, ReverseProxyOptions options)
    : target_(std::move(target)), options_(std::move(options)) {
  if (!options_.client) options_.client = std::make_shared<hc::Client>();
}

void ReverseProxy::serve_http(ResponseWriter& w, Request& r) {
  // Requests are relayed, tunnels are not; and the multiplexer does not
  // clean a CONNECT target, so this is also where its path stops.
  if (r.method == "CONNECT") {
    w.write_header(405);
    return;
  }
  // The path goes upstream as sent: one with "." or ".." segments (also
  // escaped ones) would name a resource outside the subtree proxied here.
  if (has_dot_segment(r.path)) {
    w.write_header(400);
    return;
  }
  const auto tokens = connection_tokens(r.headers);
  // libcurl cannot hand over the connection after a 101, so an upgrade is
  // refused before anything goes upstream.
  if (listed(tokens, "upgrade") && !r.headers.get("Upgrade").empty()) {
    w.write_header(502);
    return;
  }
  // A request addressed to the target itself would only come back here.
  if (iequals(trim(r.host), target_.host)) {
    w.write_header(502);
    return;
  }

  hc::Request out;
  out.method = r.method;
  out.url = target_.scheme + "://" + target_.host + (r.raw_path.empty() ? "/" : r.raw_path);
  if (!r.raw_query.empty()) out.url += "?" + r.raw_query;
  out.follow_redirects = false;
  // Each piece costs one hand-over to the client's connection: large pieces
  // keep a fast download from being bound by that.
  out.receive_buffer_bytes = kReceivePiece;

  std::vector<std::string> prior_forwarded;
  for (const auto& f : r.headers) {
    if (is_hop_by_hop_header(f.name) || listed(tokens, f.name)) continue;
    // The client frames the body itself and answers "100 Continue" to its
    // own client already.
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Expect") || iequals(f.name, "Host"))
      continue;
    if (options_.set_headers.has(f.name)) continue;
    if (iequals(f.name, "X-Forwarded-For")) {
      prior_forwarded.push_back(f.value);
      continue;
    }
    out.headers.push_back({f.name, f.value});
  }
  out.headers.push_back({"Host", target_.host});
  for (const auto& f : options_.set_headers) out.headers.push_back({f.name, f.value});
  std::string forwarded;
  for (const auto& v : prior_forwarded) forwarded += (forwarded.empty() ? "" : ", ") + v;
  if (std::string ip = client_ip(r.remote_addr); !ip.empty())
    forwarded += (forwarded.empty() ? "" : ", ") + ip;
  if (!forwarded.empty() || !prior_forwarded.empty())
    out.headers.push_back({"X-Forwarded-For", forwarded});

  if (r.content_length != 0) {
    out.body_source = [&r](std::span<char> buf) { return r.read(buf); };
    out.body_source_length = r.content_length;
  }

  bool started = false;
  bool flush_each = false;
  bool client_gone = false;
  out.on_response = [&](const hc::Response& resp) {
    const auto back_tokens = connection_tokens(resp.headers);
    Headers& h = w.header();
    for (const auto& f : resp.headers) {
      if (is_hop_by_hop_header(f.name) || listed(back_tokens, f.name)) continue;
      h.add(f.name, f.value);
    }
    // A body of unknown length may be a stream of events: each piece goes
    // to the client as soon as it arrives.
    flush_each = !resp.header("Content-Length").has_value();
    w.write_header(resp.status);
    started = true;
    if (flush_each && !w.flush()) {
      client_gone = true;
      return false;
    }
    return true;
  };
  // The client hands the body over in pieces of at most 16 KiB; each write
  // to our client costs a hand-over to its connection, so the pieces that
  // arrived together go out together.
  std::string gathered;
  auto pass_on = [&] {
    if (gathered.empty()) return true;
    bool sent = w.write(gathered) && (!flush_each || w.flush());
    gathered.clear();
    if (!sent) client_gone = true;
    return sent;
  };
  out.on_body = [&](std::string_view data) {
    gathered.append(data);
    return gathered.size() < kReceivePiece || pass_on();
  };
  out.on_body_drained = pass_on;

  auto resp = options_.client->send(r.context(), out);
  if (resp && !client_gone) pass_on();
  if (!resp) {
    if (started) {
      w.abort();
    } else {
      w.write_header(502);
    }
    return;
  }
  if (resp->body_error && !client_gone) (void)w.flush();  // the client gets what did arrive
  if (client_gone || resp->body_error) w.abort();
}

}  // namespace qim::platform::http
