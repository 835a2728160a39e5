#include "internal/platform/http/request_reader.h"

#include <fmt/format.h>

#include <cstdint>
#include <stdexcept>

#include "internal/platform/http/headers.h"
#include "internal/platform/http/response.h"
#include "internal/platform/http/url.h"

namespace qim::platform::http {

namespace bhttp = boost::beast::http;

namespace {

// Go's allowance over max_header_bytes for the request line and framing.
uint32_t header_limit_of(const ServerOptions& opts) {
  return static_cast<std::uint32_t>(std::min<size_t>(opts.max_header_bytes + 4096, UINT32_MAX));
}

// What Beast's read functions ask of the stream at most in one read.
constexpr size_t kParserReadBytes = 65536;

// Whether the head frames its body the one way all its readers agree on: no
// Transfer-Encoding, or on HTTP/1.1 one such field whose one coding is
// "chunked" (empty list elements count for nothing). The parser reads a body
// as chunked when "chunked" comes last and as none otherwise, where a proxy
// in front may see a body, and the bytes after the head would be taken for
// the next request.
bool transfer_coding_ok(const RequestParser::value_type& msg) {
  size_t fields = 0, codings = 0;
  for (const auto& f : msg) {
    if (!iequals(std::string_view(f.name_string().data(), f.name_string().size()),
                 "Transfer-Encoding"))
      continue;
    ++fields;
    for (auto coding : list_elements(std::string_view(f.value().data(), f.value().size()))) {
      if (!iequals(coding, "chunked")) return false;
      ++codings;
    }
  }
  if (fields == 0) return true;
  return fields == 1 && codings == 1 && msg.chunked() && msg.version() >= 11;
}

}  // namespace

size_t read_buffer_limit(const ServerOptions& opts) {
  return size_t{header_limit_of(opts)} + kParserReadBytes;
}

RequestParser::RequestParser(const ServerOptions& opts) {
  header_limit(header_limit_of(opts));
  // Beast 1.74 compares a declared length against an absent limit as
  // "over the limit", so "no limit" is the largest value.
  body_limit(opts.max_body_bytes ? opts.max_body_bytes : UINT64_MAX);
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view name_string,
                                  boost::beast::string_view value, boost::beast::error_code& ec) {
  if (name_string.size() > kMaxHeaderFieldBytes || value.size() > kMaxHeaderFieldBytes) {
    ec = bhttp::error::header_limit;
    return;
  }
  try {
    get().insert(name, name_string, value);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  }
}

std::optional<BadRequest> fill_request(const RequestParser::value_type& msg,
                                       Request& req) {
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  unsigned version = msg.version();
  req.proto_major = static_cast<int>(version / 10);
  req.proto_minor = static_cast<int>(version % 10);
  req.proto = fmt::format("HTTP/{}.{}", req.proto_major, req.proto_minor);
  bool have_host = false;
  for (const auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (iequals(name, "Host")) {
      if (!have_host) req.host = std::string(f.value());
      have_host = true;
      continue;
    }
    req.headers.add(std::string(f.name_string()), std::string(f.value()));
  }
  std::string_view target = req.target;
  std::string_view raw;
  if (target == "*") {
    raw = "*";
  } else if (target.starts_with("http://") || target.starts_with("https://")) {
    auto rest = target.substr(target.find("://") + 3);
    auto slash = rest.find_first_of("/?");
    if (!have_host) req.host = std::string(rest.substr(0, slash));
    raw = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  } else if (target.starts_with("/")) {
    raw = target;
  } else if (req.method == "CONNECT") {
    raw = "";
    req.host = std::string(target);
  } else {
    return BadRequest{400, "invalid request URI"};
  }
  auto q = raw.find('?');
  req.raw_path = std::string(raw.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(raw.substr(q + 1));
  auto path = unescape_path(req.raw_path);
  if (!path) return BadRequest{400, path.error().message()};
  req.path = std::move(*path);
  if (!transfer_coding_ok(msg)) return BadRequest{501, "unsupported transfer encoding"};
  if (req.proto_major == 1 && req.proto_minor >= 1 && !have_host)
    return BadRequest{400, "missing required Host header"};
  if (msg.chunked())
    req.content_length = -1;
  else if (auto cl = req.headers.find("Content-Length"))
    req.content_length = std::strtoll(std::string(*cl).c_str(), nullptr, 10);
  else
    req.content_length = 0;
  return std::nullopt;
}

std::string bad_request_reply(int status, std::string_view detail) {
  std::string text = fmt::format("{} {}", status, status_text(status));
  std::string body = detail.empty() ? text : text + ": " + std::string(detail);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}", text,
      body);
}

}  // namespace qim::platform::http
