// The one list of QUIC transport labels and the one mapping of legacy
// (HTTP/WebSocket era) labels and endpoint schemes to their QUIC forms. The
// settings, the route planner, the scoped configuration file and the mesh
// configuration load all decide "is this QUIC" and "what is its QUIC form"
// here, so the answers cannot drift apart.
//
// All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace qim::transport {

// True when `label`, trimmed and lower-cased, is one of "quic", "quic_udp",
// "udp_quic", "ice_quic", "lan_quic", "relay_quic", "direct_quic",
// "reverse_quic".
bool isQUICLabel(std::string_view label);

// Maps a legacy label (compared trimmed and lower-cased) to its QUIC label:
// "ws", "wss", "http", "https", "websocket", "direct_http", "direct_https",
// "direct_tcp_tls" give "direct_quic"; "relay", "relay_control" give
// "relay_quic"; "reverse", "outbound_reverse", "reverse_outbound" give
// "reverse_quic". Any other label comes back trimmed, in its own letter case.
std::string legacyLabelToQUIC(std::string_view label);

// True when the trimmed, lower-cased endpoint starts with "http://",
// "https://", "ws://" or "wss://".
bool hasLegacyScheme(std::string_view endpoint);

// `endpoint` as given (not trimmed) with a leading "http://", "https://",
// "ws://" or "wss://" (in any letter case) replaced by "quic://".
std::string replaceLegacyScheme(std::string_view endpoint);

}  // namespace qim::transport
