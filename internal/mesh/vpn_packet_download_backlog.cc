#include "internal/mesh/vpn_packet_http.h"

namespace qim::mesh {

VPNPacketDownloadBacklog::VPNPacketDownloadBacklog() : VPNPacketDownloadBacklog(Options{}) {}
VPNPacketDownloadBacklog::VPNPacketDownloadBacklog(Options options)
    : options_(std::move(options)) {}
void VPNPacketDownloadBacklog::put(std::string_view, std::string_view, std::vector<VPNPacket>) {}
std::vector<VPNPacket> VPNPacketDownloadBacklog::take(std::string_view, std::string_view,
                                                      std::size_t) {
  return {};
}
std::size_t VPNPacketDownloadBacklog::size() const { return 0; }

}  // namespace qim::mesh
