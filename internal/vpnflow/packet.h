// Raw IP packets as the gateway and the packet inbox see them: the rule that
// picks TCP control segments for the priority lanes, the copy every packet
// path takes of a batch, and the one-line packet summaries of the logs.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qim::vpnruntime {

// One IP packet (no link-layer header).
using Packet = std::vector<std::uint8_t>;

// An IPv4 TCP control segment: SYN, FIN or RST set, or a bare ACK (no
// payload). A data segment is not one, ACK set or not. The rule is the
// mesh's (mesh::isTCPControlPacket), so the lanes here and the class the
// mesh server gives a batch agree.
bool isTCPControlPacket(std::span<const std::uint8_t> packet);
bool batchHasTCPControlPacket(std::span<const Packet> packets);

// Fresh copies of the non-empty packets, in order; they share no storage
// with the input.
std::vector<Packet> cleanPacketBatch(std::span<const Packet> packets);

// "ipv4 10.77.0.2 -> 198.18.0.2 proto=6 bytes=60", "ipv6 fd00::1 -> fd00::2
// next=17 bytes=48", "ipv4 truncated bytes=12", "ipv4 invalid_ihl=16
// bytes=40", "ipv6 truncated bytes=20", "ip_version=1 bytes=20", "empty".
std::string summarizePacket(std::span<const std::uint8_t> packet);
std::string summarizeIPv4(std::span<const std::uint8_t> packet);
std::string summarizeIPv6(std::span<const std::uint8_t> packet);

}  // namespace qim::vpnruntime
