/*
 * Serves byte streams that can be made again from a name, and digests what clients send, so that a
 * transfer through a proxy can be checked at both ends. A download derives each piece from its
 * name and offset alone and may be cut short on request; an upload feeds SHA-256 as it reads. Each
 * request works in one buffer of its own and the handlers share no state.
 */
#include "tools/dev-control-plane/transfer_routes.h"

#include <charconv>
#include <vector>

#include "internal/platform/crypto.h"
#include "internal/platform/json.h"

namespace qim::devcp {
namespace http = platform::http;

namespace {

constexpr size_t kPiece = 64 << 10;

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

uint64_t name_seed(std::string_view name) {
  uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Takes only decimal digits that fill the whole value: "12x", "-1", an empty value and a number
// above 64 bits give nullopt, just as an absent key does.
std::optional<uint64_t> query_count(const http::Request& r, std::string_view key) {
  auto v = r.query(key);
  if (!v) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return n;
}

void download(http::ResponseWriter& w, http::Request& r, const Params& p) {
  auto total = query_count(r, "bytes");
  if (!total) {
    http::error(w, "invalid download size", 400);
    return;
  }
  uint64_t send = *total;
  bool cut = false;
  if (r.query("cut_after")) {
    auto k = query_count(r, "cut_after");
    if (!k) {
      http::error(w, "invalid download size", 400);
      return;
    }
    cut = *k < *total;
    send = std::min(*k, *total);
  }
  const std::string& name = p.at("name");
  w.header().set("Content-Type", "application/octet-stream");
  // Declares the full size even when a cut follows, which is how the client sees a short body:
  // bytes=300000 with cut_after=70000 sends pieces of 65536 and 4464 bytes, then aborts.
  w.header().set("Content-Length", std::to_string(*total));
  w.write_header(200);
  std::vector<char> buf(kPiece);
  for (uint64_t off = 0; off < send;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, send - off));
    download_fill(name, off, std::span<char>(buf.data(), n));
    if (!w.write(std::string_view(buf.data(), n))) return;
    off += n;
  }
  if (cut) {
    (void)w.flush();
    w.abort();
  }
}

void upload(http::ResponseWriter& w, http::Request& r, const Params&) {
  crypto::Sha256 h;
  uint64_t total = 0;
  std::vector<char> buf(kPiece);
  for (;;) {
    auto n = r.read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      http::error(w, n.error().message(), 400);
      return;
    }
    if (*n == 0) break;
    h.update(std::string_view(buf.data(), *n));
    total += *n;
  }
  std::string body = "{\"bytes\":" + std::to_string(total) + ",\"sha256\":";
  json::append_string(body, crypto::to_hex(h.finish()));
  body += "}";
  reply_json(w, 200, body);
}

}  // namespace

// The stream is a row of 8-byte words, low byte first, each mixed from the seed and its word
// number, so no range depends on earlier ones. Offset 501 with 13 bytes takes bytes 5 to 7 of word
// 62, all of word 63 and bytes 0 and 1 of word 64.
void download_fill(std::string_view name, uint64_t offset, std::span<char> out) {
  const uint64_t seed = name_seed(name);
  size_t i = 0;
  while (i < out.size()) {
    uint64_t pos = offset + i;
    uint64_t word = splitmix64(seed ^ (pos / 8));
    size_t b = pos % 8;
    if (b == 0 && out.size() - i >= 8) {
      for (size_t k = 0; k < 8; ++k) out[i + k] = static_cast<char>((word >> (8 * k)) & 0xff);
      i += 8;
      continue;
    }
    for (; b < 8 && i < out.size(); ++b, ++i) out[i] = static_cast<char>((word >> (8 * b)) & 0xff);
  }
}

Status register_transfer_routes(ControlPlane& cp) {
  if (auto st = cp.route(std::string(DownloadRoute), "GET", "/downloads/{name}", download); !st)
    return st;
  return cp.streaming_route(std::string(UploadRoute), "POST", "/uploads/{name}", upload);
}

}  // namespace qim::devcp
