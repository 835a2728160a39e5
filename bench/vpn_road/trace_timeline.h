// One ping's timeline along the VPN road: from the packets the capture saw
// while it crossed, the first packet on each link after the step before
// (the ping itself where it travels in the clear, in the client's HTTP or
// WebSocket bytes, and the agents' QUIC datagrams, which are encrypted, by
// who sends them to whom), cut into the time each agent, the kernel and
// each wire held it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "bench/vpn_road/trace_capture.h"

namespace qim::roadtrace {

// The capture's links, in this order.
enum Link : int {
  kClientTun,     // the VPN client's TUN
  kClientVeth,    // qc-m, client side of the client-mesh veth
  kEntryVeth,     // qm-c, its mesh side (agent a)
  kMeshLoopback,  // lo in the mesh namespace: a <-> b
  kMeshToExit,    // qm-x
  kExitToMesh,    // qx-m
  kExitTun,       // qimvpn0, agent c's gateway device
  kExitToHost,    // qx-h
  kHostVeth,      // qh-x
  kLinkCount,
};

struct Road {
  std::vector<LinkSpec> links;  // indexed by Link
  std::uint16_t entryPort = 0;  // agent a's HTTP listener
  std::string entry = "a", exit = "c";
  // What carries the ping between the client and a: "POST" and "GET
  // answer", or "WebSocket message" both ways.
  std::string upCarrier, downCarrier;
  PortOwners owners;
};

// Whose time a step is: an agent's or the client's, or the kernel's and the
// wire's (veths, loopback, forwarding and NAT, the host's echo). A detail
// is a part of another step, shown but not added up.
enum class Share { kProcess, kKernel, kDetail };

struct Segment {
  std::string label;
  std::int64_t ns = 0;
  Share share = Share::kProcess;
};

struct PingTrace {
  std::vector<Segment> segments;  // in road order
  std::string up, down;           // the agents the envelopes crossed, e.g. "a→b→c"
  std::string brokeAt;            // the step not found; empty when traced to the end
};

// The echo's payload, and the whole IPv4 packet it makes.
inline constexpr std::size_t kPingPayloadBytes = 56;
inline constexpr std::size_t kPingIPv4Bytes = 20 + 8 + kPingPayloadBytes;

// The 16 bytes that mark ping `seq` of a run; its echo payload starts with them.
std::vector<std::uint8_t> pingMark(std::uint32_t run, std::uint32_t seq);

// `packets` sorted by time, from just before the ping was sent.
PingTrace tracePing(const std::vector<Packet>& packets, const Road& road,
                    std::span<const std::uint8_t> mark);

}  // namespace qim::roadtrace
