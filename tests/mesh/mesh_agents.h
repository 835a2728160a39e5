// Three (or fewer) real qim-node-agent processes meshed by the dev control
// plane in mesh mode, served from the test process: each agent gets a fresh
// state directory, 1 s heartbeats, and its mesh HTTP listener and QUIC
// fabric endpoint on ephemeral loopback ports: the test finds the listener's
// in the agent's log, the control plane the endpoint's in its heartbeats.
//
//   MeshAgents mesh;                  // chain "a,b,c"
//   mesh.start_chain();               // C, then B after C reported, then A
//   auto r = mesh.post_batch("a", {packet});
//   mesh.agent("b").forward_events("production_forward_forwarded");
//
// Thread-safety: one test thread drives it.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/httpclient/client.h"
#include "tests/support/process.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/enrollment.h"
#include "tools/dev-control-plane/mesh_config.h"
#include "tools/dev-control-plane/mesh_nodes.h"
#include "tools/dev-control-plane/service_channels.h"

namespace qim::mesh_e2e {

using namespace std::chrono_literals;

inline constexpr auto kBound = 60s;  // upper bound for every wait; never a timing claim
inline const std::string kCluster = "mesh-e2e";
inline const std::string kVPNConnection = "vpn-e2e-1";

// One "mesh_production_forward_event=" line of an agent's log.
struct ForwardEvent {
  std::string event;
  std::string message_id;
  std::string route_id;
  std::string json;  // the whole entry
};

struct MeshAgent {
  std::string name;
  std::unique_ptr<test_support::Process> process;

  std::string log() const { return process ? process->stderr_text() : ""; }
  // "127.0.0.1:port" of the mesh HTTP listener as logged; "" before.
  std::string listener_addr() const;
  // Every forward event in the log so far, `event` only when not empty.
  std::vector<ForwardEvent> forward_events(std::string_view event = {}) const;
  // Waits until a forward event `event` of `message_id` (any when empty) is
  // logged; the event found, or nullopt when the bound passed.
  std::optional<ForwardEvent> wait_forward_event(std::string_view event,
                                                 std::string_view message_id,
                                                 std::chrono::milliseconds bound = kBound) const;
};

class MeshAgents {
 public:
  explicit MeshAgents(std::vector<std::string> names = {"a", "b", "c"});
  ~MeshAgents();
  MeshAgents(const MeshAgents&) = delete;
  MeshAgents& operator=(const MeshAgents&) = delete;

  // Set up by the constructor; error() tells whether that worked.
  const std::optional<Error>& error() const { return err_; }

  devcp::ControlPlane& control_plane() { return *cp_; }
  devcp::MeshNodes& mesh() { return *mesh_; }
  devcp::MeshConfigService& configs() { return *configs_; }
  devcp::ServiceChannelService& service_channels() { return *channels_; }

  // Starts the agent named `name` (extra "NAME=value" settings replace the
  // defaults of the same name).
  Result<MeshAgent*> start(const std::string& name, const std::vector<std::string>& extra_env = {});
  // Waits until the control plane heard the agent's QUIC endpoint.
  bool wait_reported(const std::string& name, std::chrono::milliseconds bound = kBound) const;
  // Waits until the agent's mesh HTTP listener answers at all.
  bool wait_listening(const std::string& name, std::chrono::milliseconds bound = kBound);
  // Starts the chain from its last name to its first, each after the one
  // before reported its QUIC endpoint, and waits for the first's listener.
  Status start_chain(const std::map<std::string, std::vector<std::string>>& extra_env = {});

  MeshAgent& agent(const std::string& name) { return agents_.at(name); }
  std::string node_id(const std::string& name) const;

  // POSTs `packets` as one VPN packet batch at the agent's direct client
  // route ("?batch=true").
  Result<platform::httpclient::Response> post_batch(const std::string& name,
                                                    const std::vector<std::string>& packets,
                                                    platform::httpclient::Headers headers = {});
  // Any request at the agent's mesh listener (`path_and_query` from "/").
  Result<platform::httpclient::Response> request(const std::string& name,
                                                 platform::httpclient::Request req,
                                                 const std::string& path_and_query);

  // The direct client route's path for the test's VPN connection.
  static std::string client_packets_path();
  // The length-prefixed batch body.
  static std::string batch_body(const std::vector<std::string>& packets);
  // Everything the agents logged, each line prefixed with its name.
  std::string logs() const;

 private:
  std::optional<Error> err_;
  std::vector<std::string> names_;
  test_support::TempDir dir_;
  // The services outlive the server whose routes call them.
  std::unique_ptr<devcp::EnrollmentService> enrollment_;
  std::unique_ptr<devcp::MeshConfigService> configs_;
  std::unique_ptr<devcp::ServiceChannelService> channels_;
  std::unique_ptr<devcp::MeshNodes> mesh_;
  std::unique_ptr<devcp::ControlPlane> cp_;
  std::map<std::string, MeshAgent> agents_;
  platform::httpclient::Client http_{{.timeout = 40s}};
};

}  // namespace qim::mesh_e2e
