// The node's QUIC fabric endpoint: a fresh self-signed certificate per start,
// the QUIC fabric server on the configured address, and the fingerprint other
// nodes pin when they dial this node.
//
//   auto ep = startQUICFabricEndpoint(ctx, cfg, identity, forward, receive);
//   if (ep && ep->Server) { ep->EffectiveAddr; ep->CertSHA256; }
//
// Thread-safety: startQUICFabricEndpoint and quicFabricTLSConfig run on the
// main thread; logQUICFabricEvent and isAddressInUse may be called from any
// thread (the logger writes each line whole).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "internal/config/config.h"
#include "internal/fabric/fabric_quic_server.h"
#include "internal/platform/context.h"
#include "internal/platform/error.h"
#include "internal/platform/quic/tls.h"
#include "internal/state/identity.h"

namespace qim::node_agent {

// A started endpoint. All empty when the QUIC fabric is switched off.
struct quicFabricEndpoint {
  std::shared_ptr<mesh::QUICFabricServer> Server;
  std::string
      EffectiveAddr;       // the server's local address ("[::]:19443"); port 0 shows the chosen one
  std::string CertSHA256;  // lower-case hex SHA-256 of the certificate's DER
};

// Listener TLS settings with a new node certificate and the fabric ALPN
// (mesh::FabricQUICALPN), and
// the certificate's fingerprint.
struct quicFabricTLS {
  platform::quic::ServerTls TLS;
  std::string CertSHA256;
};

// Makes a new RSA-2048 self-signed certificate for the identity's node id
// ("qim-fabric-node" when blank): valid from one minute ago for 24 hours, DNS
// names the common name and "localhost", no basic constraints. Errors: key
// generation or signing failures as they are.
Result<quicFabricTLS> quicFabricTLSConfig(const state::Identity& identity);

// Starts the QUIC fabric server when MeshQUICFabricEnabled is on, with a new
// certificate, the transport's default QUIC settings, logQUICFabricEvent as
// its event logger and the handlers as given (session data: acknowledged
// data frames of VPN session streams); `ctx` bounds the server.
// Logs "quic fabric endpoint enabled: listen_addr=... effective_addr=...
// node_id=... cluster_id=...". Switched off: an empty endpoint and no error.
// Errors: "quic fabric enabled but listen addr is empty" (blank address), the
// certificate's error, or the server's start error as it is (an address in
// use, a bad address); the caller keeps the text and goes on without QUIC.
Result<quicFabricEndpoint> startQUICFabricEndpoint(
    const Context& ctx, const config::Config& cfg, const state::Identity& identity,
    mesh::ProductionForwardHandlerFunc productionForwardHandler,
    mesh::SyntheticForwardHandlerFunc syntheticForwardHandler,
    mesh::FabricSessionDataHandlerFunc sessionDataHandler = {});

// The server's event logger: "fabric_quic_event=<entry JSON>", or "fabric
// quic event marshal failed: <error>" when the entry cannot be encoded.
void logQUICFabricEvent(const mesh::FabricSessionEventLogEntry& entry);

// True when the error's text, lower-cased, contains "address already in use"
// or "only one usage of each socket address"; false without an error.
bool isAddressInUse(const std::optional<Error>& err);

}  // namespace qim::node_agent
