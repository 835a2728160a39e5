// Transport labels and endpoint schemes of the advertised mesh endpoints:
// the eight QUIC labels, and the mapping of legacy (HTTP/WebSocket era) labels
// and schemes to their QUIC forms.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qim::config {

// True when `label`, trimmed and lower-cased, is one of "quic", "quic_udp",
// "udp_quic", "ice_quic", "lan_quic", "relay_quic", "direct_quic",
// "reverse_quic".
bool isQUICAdvertiseTransport(std::string_view label);

// Maps a legacy label (compared trimmed and lower-cased) to its QUIC label:
// "ws", "wss", "http", "https", "websocket", "direct_http", "direct_https",
// "direct_tcp_tls" give "direct_quic"; "relay", "relay_control" give
// "relay_quic"; "reverse", "outbound_reverse", "reverse_outbound" give
// "reverse_quic". Any other label comes back trimmed, in its own letter case.
std::string normalizeLegacyAdvertiseTransport(std::string_view label);

// Trims `endpoint` and removes every trailing "/"; a leading "http://",
// "https://", "ws://" or "wss://" (in any letter case) becomes "quic://", the
// rest kept as written.
std::string normalizeLegacyEndpointSchemeToQUIC(std::string_view endpoint);

// True when the trimmed, lower-cased endpoint starts with "http://",
// "https://", "ws://" or "wss://".
bool hasLegacyEndpointScheme(std::string_view endpoint);

}  // namespace qim::config
