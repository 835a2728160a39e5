/*
 * Forwards the gateway's packet batches to the API client and gives each transport a reportable
 * name. The client is a raw pointer that is never freed here, so it must outlive the transport.
 */
#include "internal/vpngateway/packet_transport.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "internal/client/client.h"
#include "internal/vpngateway/fabric_session_transport.h"
#include "internal/vpngateway/inbox_transport.h"

namespace qim::vpnruntime {

Result<std::vector<Packet>> BackendPacketTransport::ReceiveGatewayPacketBatch(
    const Context& ctx, std::chrono::nanoseconds timeout) {
  // Without a client both calls return an error instead of dereferencing null.
  if (!API) return fail("api client or packet transport is required");
  return API->ReceiveVPNGatewayPacketBatch(ctx, ClusterID, VPNConnectionID, timeout);
}

Status BackendPacketTransport::SendGatewayPacketBatch(const Context& ctx,
                                                      std::span<const Packet> packets) {
  if (!API) return fail("api client or packet transport is required");
  return API->SendVPNGatewayPacketBatch(ctx, ClusterID, VPNConnectionID, packets);
}

std::string transportName(const PacketTransport* t) {
  if (!t) return "none";
  if (dynamic_cast<const BackendPacketTransport*>(t)) return "backend_http_packet_relay";
  if (dynamic_cast<const FabricPacketTransport*>(t)) return "fabric_mesh";
  if (dynamic_cast<const LocalPacketTransport*>(t)) return "local_fabric_inbox";
  if (dynamic_cast<const FabricSessionPacketTransport*>(t)) return "fabric_session";
  const char* mangled = typeid(*t).name();
  int status = 0;
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A failed demangling falls back to the mangled name. The text is copied into a string first
  // because the buffer, which __cxa_demangle allocates with malloc, is freed next; free accepts
  // null.
  std::string name = status == 0 && readable ? readable : mangled;
  std::free(readable);
  return name;
}

}  // namespace qim::vpnruntime
