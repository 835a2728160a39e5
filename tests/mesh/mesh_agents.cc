/*
 * Runs a set of real agent processes against an in-process control plane and lets a test send them
 * HTTP requests and read what they log. The constructor builds the services, the control plane and
 * its routes; start() then launches one agent with an environment pointing at them. What an agent
 * is doing is learned from two places: its own log, which gives its listener address and forward
 * events, and the node records the control plane keeps. Requests can be sent only once the
 * listener line is in the log, because the address is taken from there.
 */
#include "tests/mesh/mesh_agents.h"

#include <signal.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "internal/authority/ed25519_signer.h"
#include "internal/client/packet_batch.h"
#include "internal/platform/json.h"

namespace qim::mesh_e2e {
namespace hc = platform::httpclient;

namespace {

// The rest of a log line after this prefix is parsed as one JSON document.
constexpr std::string_view kForwardPrefix = "mesh_production_forward_event=";

constexpr std::string_view kListenerLine = "synthetic mesh endpoint starting: ";

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them apart.
std::string string_member(const json::Value& v, std::string_view key) {
  auto m = v.find(key);
  if (!m) return "";
  return m->as_string().value_or("");
}

}  // namespace

std::string MeshAgent::listener_addr() const {
  const std::string text = log();
  const auto line = text.find(kListenerLine);
  if (line == std::string::npos) return "";
  constexpr std::string_view key = " effective_listen_addr=";
  const auto at = text.find(key, line);
  if (at == std::string::npos) return "";
  const auto begin = at + key.size();
  return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

// Scans the whole log again on each call, so events come back in log order and earlier ones are
// returned again. An empty event name matches every event.
std::vector<ForwardEvent> MeshAgent::forward_events(std::string_view event) const {
  std::vector<ForwardEvent> out;
  std::istringstream in(log());
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(kForwardPrefix);
    if (at == std::string::npos) continue;
    ForwardEvent e;
    e.json = line.substr(at + kForwardPrefix.size());
    auto doc = json::Document::parse(e.json);
    // A line whose JSON does not parse, such as one still being written, is skipped; a later call
    // reads it again.
    if (!doc) continue;
    e.event = string_member(doc->root(), "event");
    e.message_id = string_member(doc->root(), "message_id");
    e.route_id = string_member(doc->root(), "route_id");
    if (event.empty() || e.event == event) out.push_back(std::move(e));
  }
  return out;
}

// Looks at least once, even with a zero bound, and stops early when the process has exited. An
// empty message_id accepts any message.
std::optional<ForwardEvent> MeshAgent::wait_forward_event(std::string_view event,
                                                          std::string_view message_id,
                                                          std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  do {
    for (auto& e : forward_events(event))
      if (message_id.empty() || e.message_id == message_id) return e;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until && process && !process->exited());
  // One last look, for an event logged after the previous scan but before the exit or the
  // deadline.
  for (auto& e : forward_events(event))
    if (message_id.empty() || e.message_id == message_id) return e;
  return std::nullopt;
}

// A constructor cannot return a Status, so the first failure is kept in err_ and start() reports
// it. All three services get the same key, since agents are given only the one from configs_.
MeshAgents::MeshAgents(std::vector<std::string> names) : names_(std::move(names)) {
  auto key = authority::Ed25519Signer::generate();
  if (!key) {
    err_ = key.error();
    return;
  }
  enrollment_ = std::make_unique<devcp::EnrollmentService>(*key);
  configs_ = std::make_unique<devcp::MeshConfigService>(*key);
  channels_ = std::make_unique<devcp::ServiceChannelService>(*key);
  mesh_ = std::make_unique<devcp::MeshNodes>(*configs_, names_);
  mesh_->attach(*enrollment_);
  auto cp = devcp::ControlPlane::start({});
  if (!cp) {
    err_ = cp.error();
    return;
  }
  cp_ = std::move(*cp);
  // The braced list is evaluated before the loop begins, so all four registrations run even if one
  // fails; err_ gets the first error in list order.
  for (Status st : {devcp::register_core_routes(*cp_, mesh_->core_route_options()),
                    enrollment_->register_routes(cp_->api_mux()), configs_->register_routes(*cp_),
                    channels_->register_routes(*cp_)}) {
    if (!st) {
      err_ = st.error();
      return;
    }
  }
}

MeshAgents::~MeshAgents() {
  // Agents stop before the control plane they talk to.
  for (auto& [name, a] : agents_) {
    // Every agent is signalled before any is waited for, so their shutdowns overlap instead of
    // adding up.
    if (a.process && !a.process->exited()) (void)a.process->signal(SIGTERM);
  }
  for (auto& [name, a] : agents_) {
    if (a.process) a.process->wait(kBound);
  }
  agents_.clear();
  // Members outlive this body, so the control plane goes while the services whose routes it serves
  // still exist.
  cp_.reset();
}

Result<MeshAgent*> MeshAgents::start(const std::string& name,
                                     const std::vector<std::string>& extra_env) {
  if (err_) return fail(*err_);
  MeshAgent a{.name = name, .process = {}};
  // One directory per name: starting the same name again finds the state left by the earlier run.
  const std::string state = (dir_ / ("state-" + name)).string();
  std::vector<std::string> env;
  const std::vector<std::string> defaults = {
      "QIM_BACKEND_URL=" + cp_->base_url(),
      "QIM_CLUSTER_ID=" + kCluster,
      "QIM_CLUSTER_AUTHORITY_PUBLIC_KEY=" + configs_->key().public_key_base64(),
      "QIM_CLUSTER_AUTHORITY_FINGERPRINT=" + configs_->fingerprint(),
      "QIM_JOIN_TOKEN=mesh-e2e-token",
      "QIM_NODE_NAME=" + name,
      "QIM_NODE_STATE_DIR=" + state,
      "QIM_HEARTBEAT_INTERVAL_SECONDS=1",
      "QIM_ENROLLMENT_POLL_INTERVAL_SECONDS=1",
      "QIM_MESH_SYNTHETIC_RUNTIME_ENABLED=1",
      "QIM_MESH_FABRIC_SESSION_ENABLED=1",
      "QIM_MESH_QUIC_FABRIC_ENABLED=1",
      "QIM_MESH_QUIC_FABRIC_LISTEN_ADDR=127.0.0.1:0",
      "QIM_MESH_LISTEN_ADDR=127.0.0.1:0",
  };
  for (const std::string& d : defaults) {
    // The key keeps its "=", so "QIM_NODE_NAME=a" gives "QIM_NODE_NAME=" and a longer variable
    // name cannot match it. A default overridden in extra_env is left out, so the variable is not
    // passed twice.
    const std::string key = d.substr(0, d.find('=') + 1);
    if (std::none_of(extra_env.begin(), extra_env.end(),
                     [&](const std::string& e) { return e.starts_with(key); }))
      env.push_back(d);
  }
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto p = test_support::Process::start(
      {.program = QIM_AGENT_BINARY, .env = test_support::minimal_env(env)});
  if (!p) return fail(p.error());
  a.process = std::move(*p);
  // Starting a name again replaces its entry, including the previous process object.
  auto [it, inserted] = agents_.insert_or_assign(name, std::move(a));
  return &it->second;
}

// Polls the control plane's record of the node, not the agent's log, and gives up early if the
// agent has exited.
bool MeshAgents::wait_reported(const std::string& name, std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    auto n = mesh_->node(name);
    if (n && !n->quic_addr.empty()) return true;
    auto it = agents_.find(name);
    if (it != agents_.end() && it->second.process->exited()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool MeshAgents::wait_listening(const std::string& name, std::chrono::milliseconds bound) {
  // One deadline covers both the wait for the log line and the polling after it.
  const auto until = std::chrono::steady_clock::now() + bound;
  if (!agent(name).process->wait_for_stderr(kListenerLine, bound)) return false;
  while (std::chrono::steady_clock::now() < until) {
    // Any answer will do (GET is refused there); nothing answers before the
    // listener is up.
    auto r = request(name, {.method = "GET"}, "/mesh/v1/health");
    if (r && r->status != 0) return true;
    if (agent(name).process->exited()) return false;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Starts from the last name to the first, each only after the one before it has reported. For a,
// b, c the order is c, b, a, so the endpoints of b and c are known when a starts. Only the first
// agent's HTTP listener is waited for. A failure returns at once and leaves the agents already
// started running until the destructor.
Status MeshAgents::start_chain(const std::map<std::string, std::vector<std::string>>& extra_env) {
  for (auto it = names_.rbegin(); it != names_.rend(); ++it) {
    auto env = extra_env.find(*it);
    auto a = start(*it, env == extra_env.end() ? std::vector<std::string>{} : env->second);
    if (!a) return fail(a.error());
    if (!wait_reported(*it)) return fail(errorf("agent {} never reported its QUIC endpoint", *it));
  }
  if (!wait_listening(names_.front()))
    return fail(errorf("agent {}'s mesh listener never answered", names_.front()));
  return ok();
}

std::string MeshAgents::node_id(const std::string& name) const {
  auto n = mesh_->node(name);
  return n ? n->node_id : "";
}

std::string MeshAgents::client_packets_path() {
  return "/api/v1/clusters/" + kCluster + "/vpn-connections/" + kVPNConnection +
         "/tunnel/client/packets";
}

std::string MeshAgents::batch_body(const std::vector<std::string>& packets) {
  std::vector<client::Packet> items;
  for (const std::string& p : packets) items.emplace_back(p.begin(), p.end());
  const std::vector<std::uint8_t> body = client::encodeVPNPacketBatch(items);
  return std::string(body.begin(), body.end());
}

Result<hc::Response> MeshAgents::request(const std::string& name, hc::Request req,
                                         const std::string& path_and_query) {
  // Read from the log on each request, so the address is not cached across a restart.
  const std::string addr = agent(name).listener_addr();
  if (addr.empty()) return fail(errorf("agent {} has no mesh listener", name));
  req.url = "http://" + addr + path_and_query;
  return http_.send(Context::background(), req);
}

Result<hc::Response> MeshAgents::post_batch(const std::string& name,
                                            const std::vector<std::string>& packets,
                                            hc::Headers headers) {
  // Appended after the caller's headers, so a Content-Type passed in is not replaced.
  headers.push_back({"Content-Type", "application/vnd.qim.vpn-packet-batch.v1"});
  return request(name,
                 {.method = "POST", .headers = std::move(headers), .body = batch_body(packets)},
                 client_packets_path() + "?batch=true");
}

// Lines are grouped by agent and prefixed with its name, not merged by time.
std::string MeshAgents::logs() const {
  std::string out;
  for (const auto& [name, a] : agents_) {
    std::istringstream in(a.log());
    for (std::string line; std::getline(in, line);) out += name + ": " + line + "\n";
  }
  return out;
}

}  // namespace qim::mesh_e2e
