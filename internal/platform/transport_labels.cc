/*
 * Decides whether a transport label is a QUIC one and rewrites older labels and URL schemes to
 * QUIC forms. Labels are compared with fixed lists after trimming and lower-casing; both endpoint
 * functions rest on legacySchemeLength, where 0 means no old scheme was found.
 */
#include "internal/platform/transport_labels.h"

#include <array>

#include "internal/platform/strings.h"

namespace qim::transport {
namespace {

constexpr std::array<std::string_view, 8> kQUICLabels{"quic",        "quic_udp",    "udp_quic",
                                                      "ice_quic",    "lan_quic",    "relay_quic",
                                                      "direct_quic", "reverse_quic"};
constexpr std::array<std::string_view, 8> kDirectLabels{
    "ws", "wss", "http", "https", "websocket", "direct_http", "direct_https", "direct_tcp_tls"};
constexpr std::array<std::string_view, 4> kLegacySchemes{"http://", "https://", "ws://", "wss://"};

// The length of the legacy scheme `s` starts with (any letter case), or 0.
std::size_t legacySchemeLength(std::string_view s) {
  for (std::string_view scheme : kLegacySchemes) {
    if (s.size() >= scheme.size() && strings::EqualFoldASCII(s.substr(0, scheme.size()), scheme))
      return scheme.size();
  }
  return 0;
}

}  // namespace

bool isQUICLabel(std::string_view label) {
  std::string l = strings::TrimLower(label);
  for (std::string_view q : kQUICLabels) {
    if (l == q) return true;
  }
  return false;
}

std::string legacyLabelToQUIC(std::string_view label) {
  std::string_view trimmed = strings::TrimSpace(label);
  // The lower-cased copy serves comparison only, so an unmatched " Foo " comes back as "Foo".
  std::string l = strings::ToLowerASCII(trimmed);
  for (std::string_view d : kDirectLabels) {
    if (l == d) return "direct_quic";
  }
  if (l == "relay" || l == "relay_control") return "relay_quic";
  if (l == "reverse" || l == "outbound_reverse" || l == "reverse_outbound") return "reverse_quic";
  return std::string(trimmed);
}

bool hasLegacyScheme(std::string_view endpoint) {
  return legacySchemeLength(strings::TrimSpace(endpoint)) != 0;
}

std::string replaceLegacyScheme(std::string_view endpoint) {
  std::size_t n = legacySchemeLength(endpoint);
  if (n == 0) return std::string(endpoint);
  return "quic://" + std::string(endpoint.substr(n));
}

}  // namespace qim::transport
