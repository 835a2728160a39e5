// Test fixtures for the node's HTTP surface: a recording VPN packet ingress
// with scripted results, the surface served on loopback, a libcurl client,
// and signed service-channel leases made with a key of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/authority/canonical_json.h"
#include "internal/authority/ed25519_signer.h"
#include "internal/authority/signature.h"
#include "internal/mesh/server.h"
#include "internal/mesh/service_channel.h"
#include "internal/mesh/vpn_packet_http.h"
#include "internal/platform/encoding.h"
#include "internal/platform/http/server.h"
#include "internal/platform/httpclient/client.h"
#include "internal/platform/json.h"

namespace qim::mesh::testing {

using namespace std::chrono_literals;
namespace hc = platform::httpclient;

inline VPNPacket pkt(std::string_view s) { return VPNPacket(s.begin(), s.end()); }
// `count` packets of `size` bytes numbered from `first` in their first two bytes.
inline std::vector<VPNPacket> numberedPackets(int first, int count, std::size_t size = 1400) {
  std::vector<VPNPacket> out;
  for (int i = first; i < first + count; ++i) {
    VPNPacket p(size, 0x45);
    p[0] = static_cast<std::uint8_t>(i >> 8);
    p[1] = static_cast<std::uint8_t>(i);
    out.push_back(std::move(p));
  }
  return out;
}
inline int packetNumber(const VPNPacket& p) { return (p[0] << 8) | p[1]; }
inline std::string text(const VPNPacket& p) { return std::string(p.begin(), p.end()); }

// The client-side packet path as a test sees it: every call recorded; a
// receive answers the next scripted result at once, else waits for
// deliver(), its timeout or its context; a send answers the next scripted
// status (success when none).
class RecordingIngress : public VPNPacketIngress {
 public:
  struct Receive {
    std::string cluster, vpn;
    std::chrono::milliseconds timeout;
  };
  struct Send {
    std::string cluster, vpn, traffic_class;
    std::vector<VPNPacket> packets;
    bool with_class = false;
  };

  Result<std::vector<VPNPacket>> ReceiveClientPacketBatch(
      const Context& ctx, std::string_view cluster, std::string_view vpn,
      std::chrono::milliseconds timeout) override {
    std::unique_lock lk(mu_);
    ++receive_counts_[std::string(vpn)];
    if (keep_receives_) receives_.push_back({std::string(cluster), std::string(vpn), timeout});
    if (!receive_script_.empty()) {
      auto r = std::move(receive_script_.front());
      receive_script_.pop_front();
      return r;
    }
    ++parked_;
    parked_cv_.notify_all();
    const auto until = steady_after(std::min(timeout, max_wait_));
    ctx.wait_until(cv_, lk, until, [&] { return !delivered_.empty(); });
    --parked_;
    if (ctx.done()) ++cancelled_;
    parked_cv_.notify_all();
    return std::exchange(delivered_, {});
  }

  Status SendClientPacketBatch(const Context&, std::string_view cluster, std::string_view vpn,
                               std::vector<VPNPacket> packets) override {
    return record({std::string(cluster), std::string(vpn), {}, std::move(packets), false});
  }

  // Results of the next receives, in order.
  void script_receive(Result<std::vector<VPNPacket>> r) {
    std::lock_guard lk(mu_);
    receive_script_.push_back(std::move(r));
  }
  void script_send(Status s) {
    std::lock_guard lk(mu_);
    send_script_.push_back(std::move(s));
  }
  // Hands packets to a parked receive (or the next one), after any that no
  // receive has taken yet.
  void deliver(std::vector<VPNPacket> packets) {
    std::lock_guard lk(mu_);
    delivered_.insert(delivered_.end(), std::make_move_iterator(packets.begin()),
                      std::make_move_iterator(packets.end()));
    cv_.notify_all();
  }
  // Unscripted receives wait at most this long (tests keep the 25 s default short).
  void set_max_wait(std::chrono::milliseconds d) {
    std::lock_guard lk(mu_);
    max_wait_ = d;
  }
  // Long runs keep only the counts, so the log does not grow with every poll.
  void keep_receives(bool keep) {
    std::lock_guard lk(mu_);
    keep_receives_ = keep;
  }
  bool wait_parked(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    return parked_cv_.wait_for(lk, within, [&] { return parked_ >= n; });
  }
  bool wait_unparked(std::chrono::milliseconds within) {
    std::unique_lock lk(mu_);
    return parked_cv_.wait_for(lk, within, [&] { return parked_ == 0; });
  }

  std::vector<Receive> receives() const {
    std::lock_guard lk(mu_);
    return receives_;
  }
  // Receives for each VPN connection id, logged or not.
  std::map<std::string, std::size_t> receive_counts() const {
    std::lock_guard lk(mu_);
    return receive_counts_;
  }
  std::vector<Send> sends() const {
    std::lock_guard lk(mu_);
    return sends_;
  }
  std::size_t parked() const {
    std::lock_guard lk(mu_);
    return parked_;
  }
  std::size_t cancelled() const {
    std::lock_guard lk(mu_);
    return cancelled_;
  }

 protected:
  Status record(Send s) {
    std::lock_guard lk(mu_);
    sends_.push_back(std::move(s));
    if (send_script_.empty()) return ok();
    Status st = std::move(send_script_.front());
    send_script_.pop_front();
    return st;
  }

  mutable std::mutex mu_;

 private:
  std::condition_variable_any cv_;  // deliveries, for parked receives
  // Parked receives coming and going, for wait_parked(): kept apart so that
  // many parked receives are not all woken by each one that parks.
  std::condition_variable_any parked_cv_;
  std::deque<Result<std::vector<VPNPacket>>> receive_script_;
  std::deque<Status> send_script_;
  std::vector<VPNPacket> delivered_;
  std::vector<Receive> receives_;
  std::map<std::string, std::size_t> receive_counts_;
  bool keep_receives_ = true;
  std::vector<Send> sends_;
  std::size_t parked_ = 0, cancelled_ = 0;
  std::chrono::milliseconds max_wait_ = 200ms;
};

// With both optional extensions.
class ExtendedIngress : public RecordingIngress,
                        public VPNPacketIngressTrafficClass,
                        public VPNPacketIngressRoutePreference {
 public:
  Status SendClientPacketBatchWithTrafficClass(const Context&, std::string_view cluster,
                                               std::string_view vpn, std::string_view cls,
                                               std::vector<VPNPacket> packets) override {
    return record(
        {std::string(cluster), std::string(vpn), std::string(cls), std::move(packets), true});
  }
  void PreferClientRoute(std::string_view route) override {
    std::lock_guard lk(mu_);
    preferred_.emplace_back(route);
  }
  std::vector<std::string> preferred() const {
    std::lock_guard lk(mu_);
    return preferred_;
  }

 private:
  std::vector<std::string> preferred_;
};

// Collects access and violation records.
class RecordLog {
 public:
  FabricServiceChannelAccessLogger logger() {
    return [this](const FabricServiceChannelAccessLogEntry& e) {
      std::lock_guard lk(mu_);
      entries_.push_back(e);
    };
  }
  std::vector<FabricServiceChannelAccessLogEntry> entries() const {
    std::lock_guard lk(mu_);
    return entries_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FabricServiceChannelAccessLogEntry> entries_;
};

// The node's whole HTTP surface for `s`, as the mesh listener serves it.
inline platform::http::HandlerPtr surfaceHandler(const Server& s) { return s.Handler(); }

// An HTTP server on an ephemeral loopback port; its error log is captured.
class Loopback {
 public:
  explicit Loopback(platform::http::HandlerPtr h, platform::http::ServerOptions o = {}) {
    auto l = platform::http::Listener::listen("127.0.0.1:0");
    EXPECT_TRUE(l) << l.error().message();
    addr_ = l->addr();
    o.error_log = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      log_.emplace_back(line);
    };
    server_ = std::make_unique<platform::http::Server>(std::move(h), std::move(o));
    EXPECT_TRUE(server_->start(std::move(*l)));
  }
  ~Loopback() { server_->close(); }
  const std::string& addr() const { return addr_; }
  std::string url(std::string_view target) const { return "http://" + addr_ + std::string(target); }
  platform::http::Server& server() { return *server_; }
  std::vector<std::string> log() const {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  std::string addr_;
  std::unique_ptr<platform::http::Server> server_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

// One request with exactly the given headers.
inline hc::Response call(std::string_view method, const std::string& url, hc::Headers headers = {},
                         std::string body = {}, const Context& ctx = Context::background()) {
  static hc::Client client({.timeout = 20s});
  auto r = client.send(ctx, {.method = std::string(method),
                             .url = url,
                             .headers = std::move(headers),
                             .body = std::move(body),
                             .follow_redirects = false});
  EXPECT_TRUE(r) << method << " " << url << ": " << r.error().message();
  return r ? *r : hc::Response{};
}

// A lease payload object with sane defaults; tests edit members by key.
struct LeaseDraft {
  std::vector<std::pair<std::string, std::string>> members;  // key, JSON text

  void set(const std::string& key, const std::string& json) {
    for (auto& [k, v] : members) {
      if (k == key) {
        v = json;
        return;
      }
    }
    members.emplace_back(key, json);
  }
  void erase(const std::string& key) {
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
  }
  std::string text() const {
    std::string out = "{";
    for (const auto& [k, v] : members) {
      if (out.size() > 1) out += ",";
      json::append_string(out, k);
      out += ":" + v;
    }
    return out + "}";
  }
};

inline std::string jsonString(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

// Signs the canonical JSON of `payload` with `key`; the signature record's
// JSON text.
inline std::string signatureRecord(const authority::Ed25519Signer& key, std::string_view payload) {
  auto canonical = authority::CanonicalJSON(payload);
  EXPECT_TRUE(canonical) << canonical.error().message();
  auto sig = key.sign_base64(canonical.value_or(""));
  EXPECT_TRUE(sig);
  return "{\"schema_version\":" + jsonString(authority::SignatureSchemaVersion) +
         ",\"algorithm\":\"ed25519\",\"key_fingerprint\":" +
         jsonString(authority::Fingerprint(key.public_key())) +
         ",\"signature\":" + jsonString(sig.value_or("")) + "}";
}

inline std::string rawURL64(std::string_view s) {
  return encoding::base64_encode(s, encoding::Base64::RawUrl);
}

}  // namespace qim::mesh::testing
