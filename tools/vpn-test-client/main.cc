// qim-vpn-test-client: a VPN client for tests and the demo, and the small
// traffic tools they drive through it.
//
//   qim-vpn-test-client tunnel -entry http://10.202.0.1:8080 -cluster c -vpn-connection v
//       [-mode plain|websocket] [-tun qimc0] [-address 10.77.0.2/24] [-route 10.203.0.0/24]
//       [-uploads 1] [-downloads 1]
//     opens its own TUN device and carries its packets through the entry
//     node's direct client routes: batches POSTed and long-polled
//     ("?batch=true"), that many of each in flight (1 to 16), or one
//     WebSocket ("/ws") with a batch per binary message. Runs until SIGINT
//     or SIGTERM, then prints its counters: "tunnel up_batches=.. up_packets=..
//     up_bytes=.. up_errors=.. down_batches=.. down_packets=.. down_bytes=..
//     down_errors=.. up_queue_dropped=.. up_queue_expired=..
//     up_queue_standing_drops=.. up_queue_stalled_drops=.. up_queue_full_drops=.."
//     (the upload queue's drops, of those the ones for their wait, then all
//     of them by cause).
//   qim-vpn-test-client post -entry http://10.202.0.1:8080 -cluster c -vpn-connection v
//       [-address 10.77.0.2/24] [-target 10.203.0.2]
//     one batch upload holding one ICMP echo, no TUN device; prints
//     "post status=202 body=\"\"" (or "post error=..."); exit 1 unless 2xx.
//   qim-vpn-test-client ping -target 10.203.0.2 [-count 20] [-timeout-ms 2000]
//     ICMP echo; prints "ping answered=N sent=M p50_ms=.. p99_ms=.. max_ms=.."; exit 1
//     unless every echo was answered.
//   qim-vpn-test-client tcp-serve -listen 10.203.0.2:7000
//     per connection: "U <n>\n" then n bytes: answers "<SHA-256 in hex>
//     <bytes received> <end>\n"; "D <n>\n": sends n bytes of the fixed
//     pattern.
//   qim-vpn-test-client tcp-check -target 10.203.0.2:7000 -bytes 4194304
//     uploads then downloads that many bytes and compares SHA-256 both ways;
//     prints "tcp bytes=.. upload_sha256=.. remote_sha256=.. download_sha256=..
//     equal=true complete=true intact=true upload_bytes=.. upload_end=whole
//     download_bytes=.. download_end=whole upload_ms=.. download_ms=.." (each
//     direction's wall time). complete: both directions carried every byte;
//     intact: the bytes that arrived are those sent (complete=false
//     intact=true is a short transfer, not changed data; "no answer" when
//     the upload got none to judge it by); *_end: whole, eof,
//     stalled (no byte for 120 s), error or no_answer.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "tools/vpn-test-client/tunnel.h"

namespace {

// -name value / -name=value pairs after the command.
bool parseFlags(int argc, char** argv, std::map<std::string, std::string>& out) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') return false;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    if (auto eq = name.find('='); eq != std::string::npos) {
      out[name.substr(0, eq)] = name.substr(eq + 1);
      continue;
    }
    if (i + 1 >= argc) return false;
    out[name] = argv[++i];
  }
  return true;
}

// A count of carriers in flight: 1 to kMaxCarriersInFlight.
bool inFlight(const std::string& text, int& out) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 ||
      v > qim::vpntestclient::kMaxCarriersInFlight) {
    return false;
  }
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> f;
  if (argc < 2 || !parseFlags(argc, argv, f)) {
    std::fprintf(
        stderr,
        "usage: qim-vpn-test-client tunnel|post|ping|tcp-serve|tcp-check -flag value ...\n");
    return 2;
  }
  auto get = [&](const char* k, const char* d) { return f.count(k) ? f[k] : std::string(d); };
  const std::string cmd = argv[1];
  using namespace qim::vpntestclient;
  if (cmd == "tunnel") {
    int uploads = 0, downloads = 0;
    if (!inFlight(get("uploads", "1"), uploads) || !inFlight(get("downloads", "1"), downloads)) {
      std::fprintf(stderr, "qim-vpn-test-client: -uploads and -downloads take 1 to %d\n",
                   kMaxCarriersInFlight);
      return 2;
    }
    return runTunnel(TunnelOptions{.Entry = get("entry", ""),
                                   .ClusterID = get("cluster", ""),
                                   .VPNConnectionID = get("vpn-connection", ""),
                                   .Mode = get("mode", "plain"),
                                   .TunName = get("tun", "qimc0"),
                                   .Address = get("address", "10.77.0.2/24"),
                                   .Route = get("route", ""),
                                   .Uploads = uploads,
                                   .Downloads = downloads});
  }
  if (cmd == "post") {
    return runPost(TunnelOptions{.Entry = get("entry", ""),
                                 .ClusterID = get("cluster", ""),
                                 .VPNConnectionID = get("vpn-connection", ""),
                                 .Address = get("address", "10.77.0.2/24")},
                   get("target", "10.203.0.2"));
  }
  if (cmd == "ping") {
    return runPing(get("target", ""), std::stoi(get("count", "20")),
                   std::stoi(get("timeout-ms", "2000")));
  }
  if (cmd == "tcp-serve") return runTCPServe(get("listen", ""));
  if (cmd == "tcp-check")
    return runTCPCheck(get("target", ""), std::stoll(get("bytes", "1048576")));
  std::fprintf(stderr, "qim-vpn-test-client: unknown command %s\n", cmd.c_str());
  return 2;
}
