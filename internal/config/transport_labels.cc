#include "internal/config/transport_labels.h"

#include <array>
#include <initializer_list>

#include "internal/config/flag_values.h"

namespace qim::config {
namespace {

constexpr std::array<std::string_view, 4> kLegacySchemes{"http://", "https://", "ws://", "wss://"};

}  // namespace

bool isQUICAdvertiseTransport(std::string_view label) {
  std::string l = ToLowerASCII(TrimSpace(label));
  for (std::string_view q : {"quic", "quic_udp", "udp_quic", "ice_quic", "lan_quic", "relay_quic",
                             "direct_quic", "reverse_quic"}) {
    if (l == q) return true;
  }
  return false;
}

std::string normalizeLegacyAdvertiseTransport(std::string_view label) {
  std::string_view trimmed = TrimSpace(label);
  std::string l = ToLowerASCII(trimmed);
  for (std::string_view d : {"ws", "wss", "http", "https", "websocket", "direct_http", "direct_https",
                             "direct_tcp_tls"}) {
    if (l == d) return "direct_quic";
  }
  if (l == "relay" || l == "relay_control") return "relay_quic";
  if (l == "reverse" || l == "outbound_reverse" || l == "reverse_outbound") return "reverse_quic";
  return std::string(trimmed);
}

std::string normalizeLegacyEndpointSchemeToQUIC(std::string_view endpoint) {
  std::string_view trimmed = TrimSpace(endpoint);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string lower = ToLowerASCII(trimmed);
  for (std::string_view scheme : kLegacySchemes) {
    if (lower.starts_with(scheme)) return "quic://" + std::string(trimmed.substr(scheme.size()));
  }
  return std::string(trimmed);
}

bool hasLegacyEndpointScheme(std::string_view endpoint) {
  std::string lower = ToLowerASCII(TrimSpace(endpoint));
  for (std::string_view scheme : kLegacySchemes) {
    if (lower.starts_with(scheme)) return true;
  }
  return false;
}

}  // namespace qim::config
