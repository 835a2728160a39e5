#include "internal/mesh/vpn_packet_http.h"

namespace qim::mesh {

std::optional<vpnPacketPath> parseVPNClientPacketPath(std::string_view) { return std::nullopt; }
std::optional<vpnPacketPath> parseVPNClientPacketWebSocketPath(std::string_view) {
  return std::nullopt;
}
std::optional<vpnPacketPath> parseFabricServiceChannelVPNPacketPath(std::string_view) {
  return std::nullopt;
}
std::optional<vpnPacketPath> parseFabricServiceChannelVPNPacketWebSocketPath(std::string_view) {
  return std::nullopt;
}
bool handleVPNPacketIngress(const Server&, platform::http::ResponseWriter&,
                            platform::http::Request&) {
  return false;
}
bool handleFabricServiceChannelVPNPacketIngress(const Server&, platform::http::ResponseWriter&,
                                                platform::http::Request&) {
  return false;
}
std::optional<fabricServiceChannelRequestDecision> validateFabricServiceChannelVPNRequest(
    const Server&, platform::http::ResponseWriter&, const platform::http::Request&,
    std::string_view, std::string_view, std::string_view) {
  return std::nullopt;
}
void preferVPNPacketIngressRoute(const Server&, std::string_view) {}
bool handleVPNPacketHTTP(const Server&, platform::http::ResponseWriter&, platform::http::Request&,
                         const vpnPacketRouteParams&) {
  return true;
}
std::chrono::milliseconds vpnIngressTimeout(const platform::http::Request&) {
  return defaultVPNIngressTimeout;
}
int vpnIngressStatusCode(const Error&) { return 502; }
std::string encodeVPNIngressPacketBatch(std::span<const VPNPacket>) { return {}; }
Result<std::vector<VPNPacket>> decodeVPNIngressPacketBatch(std::string_view) {
  return fail("not implemented");
}
std::vector<VPNPacket> cleanVPNIngressPacketBatch(std::vector<VPNPacket> packets) {
  return packets;
}
bool proxyVPNPacketIngressToBackendPath(const Server&, platform::http::ResponseWriter&,
                                        platform::http::Request&, std::optional<std::string_view>,
                                        std::string_view) {
  return false;
}

}  // namespace qim::mesh
