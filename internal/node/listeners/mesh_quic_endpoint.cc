/*
 * Brings up the node's QUIC listener and turns its session events into log lines. The start path
 * checks the configuration first, then makes the certificate, and opens the listener last, so a
 * switched-off or blank setup generates no key. The fingerprint is created together with the TLS
 * settings and travels beside them into the returned endpoint, which keeps the pin and the
 * presented certificate in step. Failures return early as results, before the success line is
 * logged.
 */
#include "internal/node/listeners/mesh_quic_endpoint.h"

#include "internal/fabric/fabric_quic_transport.h"
#include "internal/platform/json.h"
#include "internal/platform/log.h"
#include "internal/platform/quic/node_cert.h"
#include "internal/platform/strings.h"

namespace qim::node_agent {

Result<quicFabricTLS> quicFabricTLSConfig(const state::Identity& identity) {
  auto cert = platform::quic::make_node_certificate(identity.NodeID);
  if (!cert) return fail(cert.error());
  return quicFabricTLS{platform::quic::node_server_tls(*cert, {mesh::FabricQUICALPN}),
                       cert->sha256};
}

Result<quicFabricEndpoint> startQUICFabricEndpoint(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    mesh::ProductionForwardHandlerFunc productionForwardHandler,
    mesh::SyntheticForwardHandlerFunc syntheticForwardHandler,
    mesh::FabricSessionDataHandlerFunc sessionDataHandler) {
  if (!cfg.MeshQUICFabricEnabled) return quicFabricEndpoint{};
  // The trimmed copy serves this test alone; the server below receives the address exactly as
  // configured.
  if (strings::TrimSpace(cfg.MeshQUICFabricListenAddr).empty())
    return fail(Error("quic fabric enabled but listen addr is empty"));
  auto tls = quicFabricTLSConfig(identity);
  if (!tls) return fail(tls.error());
  auto server = mesh::StartQUICFabricServer(
      ctx, mesh::QUICFabricServerConfig{
               .ListenAddr = cfg.MeshQUICFabricListenAddr,
               .TLSConfig = tls->TLS,
               .QUICConfig = std::nullopt,
               .Logger = logQUICFabricEvent,
               .ProductionForwardHandler = std::move(productionForwardHandler),
               .SyntheticForwardHandler = std::move(syntheticForwardHandler),
               .SessionDataHandler = std::move(sessionDataHandler),
           });
  if (!server) return fail(server.error());
  quicFabricEndpoint out;
  out.Server = std::move(*server);
  // With port 0 the real port exists only once the server has started, so the address is read back
  // from it. If the server reports none, the field stays empty and the start still succeeds.
  out.EffectiveAddr = out.Server->Addr().value_or("");
  out.CertSHA256 = std::move(tls->CertSHA256);
  logf("quic fabric endpoint enabled: listen_addr={} effective_addr={} node_id={} cluster_id={}",
       cfg.MeshQUICFabricListenAddr, out.EffectiveAddr, identity.NodeID, identity.ClusterID);
  return out;
}

void logQUICFabricEvent(const mesh::FabricSessionEventLogEntry& entry) {
  auto text = json::marshal(entry);
  if (!text) {
    // A failed encoding costs only this entry; the error text is logged in its place.
    logf("fabric quic event marshal failed: {}", text.error().message());
    return;
  }
  logf("fabric_quic_event={}", *text);
}

bool isAddressInUse(const std::optional<Error>& err) {
  if (!err) return false;
  std::string text = strings::ToLowerASCII(err->message());
  // The first phrase is the usual POSIX wording, the second the one Windows gives for the same
  // failure.
  return text.find("address already in use") != std::string::npos ||
         text.find("only one usage of each socket address") != std::string::npos;
}

}  // namespace qim::node_agent
