// The VPN test client's commands (see main.cc for their flags and output).
//
// Thread-safety: each command owns its threads and joins them before it
// returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qim::vpntestclient {

struct TunnelOptions {
  std::string Entry{};  // "http://host:port" of the entry node's mesh listener
  std::string ClusterID{};
  std::string VPNConnectionID{};
  std::string Mode{};  // "plain" or "websocket"
  std::string TunName{};
  std::string Address{};  // the client's address on its TUN device, with prefix
  std::string Route{};    // a prefix routed into the tunnel; empty: none
  // Plain mode: batch uploads and long polls kept in flight at once. Each
  // upload waits for every hop of the road, so one at a time leaves the
  // road idle between them; batches may then arrive out of order, as
  // datagrams on any network can. Four uploads doubled the mesh-envelope
  // road but made the fabric-session road erratic, and a second long poll
  // stalled it under load, so one of each is the default.
  int Uploads = 1;
  int Downloads = 1;
};

inline constexpr int kMaxCarriersInFlight = 16;

// Each returns the process exit status.
int runTunnel(const TunnelOptions& options);
// One upload of a batch holding one ICMP echo from the options' address to
// `target`, without a TUN device; prints the answer's status and body.
int runPost(const TunnelOptions& options, const std::string& target);
int runPing(const std::string& target, int count, int timeoutMs);
int runTCPServe(const std::string& listen);
int runTCPCheck(const std::string& target, std::int64_t bytes);

// The Internet checksum (RFC 1071) of n bytes.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n);

// The fixed download pattern: byte i of the stream.
std::uint8_t patternByte(std::int64_t i);

}  // namespace qim::vpntestclient
