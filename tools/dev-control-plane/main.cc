// qim-dev-control-plane: the dev control plane as a program, for the demo and
// end-to-end tests.
//
// Standard output: the backend URL for agents (first line), the cluster
// authority's public key and fingerprint (second line), then one line per
// call. Stops on SIGINT or SIGTERM. With -mesh-nodes a,b,c it wires the
// agents named so into a mesh as they enroll and heartbeat (mesh_nodes.h);
// -mesh-candidates advertised takes their peers' advertised loopback candidates,
// advertised-any all of them. -report-log FILE appends every report a node
// posts (heartbeat, telemetry, mesh links, workload and VPN assignment status)
// to FILE as one JSON line (control_plane.h report_line).
// PUT /api/v1/dev/mesh/up-route then serves the up route under a new id.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/dev-control-plane/cluster_key.h"
#include "tools/dev-control-plane/control_plane.h"
#include "tools/dev-control-plane/enrollment.h"
#include "tools/dev-control-plane/mesh_config.h"
#include "tools/dev-control-plane/mesh_nodes.h"
#include "tools/dev-control-plane/service_channels.h"
#include "tools/dev-control-plane/transfer_routes.h"
#include "tools/dev-control-plane/vpn_assignments.h"

namespace {

// The defaults here stand for flags that are not given, as parse writes only to the fields of the
// flags it meets. In main an empty mesh_nodes, vpn_assignments or report_log turns that feature
// off.
struct Flags {
  std::string listen = "127.0.0.1:0";
  std::string api_prefix = "/api/v1";
  std::string cluster_key_file;
  std::string join_token;
  std::string decision = "approved";
  int pending_polls = 0;
  std::string mesh_nodes;
  std::string mesh_candidates = "quic";
  std::string vpn_assignments;
  std::string mesh_direct_down;
  std::string report_log;
};

void usage() {
  std::fprintf(stderr,
               "Usage of qim-dev-control-plane:\n"
               "  -listen string\n\taddress to serve on (default \"127.0.0.1:0\")\n"
               "  -api-prefix string\n\tpath prefix of the API (default \"/api/v1\")\n"
               "  -cluster-key-file string\n\tfile keeping the cluster authority key (empty: a "
               "fresh key per run)\n"
               "  -join-token string\n\tjoin token enrollment requires (empty: any)\n"
               "  -decision string\n\tanswer to enrollment polls (default \"approved\")\n"
               "  -pending-polls int\n\tpolls answered pending before the decision\n"
               "  -mesh-nodes string\n\tnode names wired into a mesh chain as they enroll, "
               "\"a,b,c\" (empty: no mesh)\n");
  std::fputs(
      "  -mesh-candidates string\n\tpeer candidates in mesh mode: \"quic\" (each node's QUIC "
      "endpoint), \"advertised\" (each node's advertised loopback candidates) or "
      "\"advertised-any\" (all its advertised candidates) (default \"quic\")\n",
      stderr);
  std::fputs(
      "  -mesh-direct-down string\n\t\"1\": mesh mode also routes the last node "
      "straight to the first (\"r-down-direct\")\n"
      "  -vpn-assignments string\n\tVPN assignments as connection id=exit node name, "
      "\"vpn-demo=c\" (comma separated)\n"
      "  -report-log string\n\tfile to which every report a node posts is appended, one JSON "
      "line each (empty: none)\n",
      stderr);
}

// Flags as Go's flag package reads them: -name value, -name=value, --name.
bool parse(int argc, char** argv, Flags& f) {
  // Exactly one of text and number is set in an entry: parse writes the value as it is through
  // text when that is set, and otherwise converts it and writes through number.
  struct Def {
    const char* name;
    std::string* text;
    int* number;
  };
  std::vector<Def> defs = {{"listen", &f.listen, nullptr},
                           {"api-prefix", &f.api_prefix, nullptr},
                           {"cluster-key-file", &f.cluster_key_file, nullptr},
                           {"join-token", &f.join_token, nullptr},
                           {"decision", &f.decision, nullptr},
                           {"pending-polls", nullptr, &f.pending_polls},
                           {"mesh-nodes", &f.mesh_nodes, nullptr},
                           {"mesh-candidates", &f.mesh_candidates, nullptr},
                           {"vpn-assignments", &f.vpn_assignments, nullptr},
                           {"mesh-direct-down", &f.mesh_direct_down, nullptr},
                           {"report-log", &f.report_log, nullptr}};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Parsing ends without an error at "--" or at the first argument that does not look like a
    // flag, a lone "-" included. What follows is ignored, and flags after it keep their defaults.
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') break;
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // The first '=' splits, so a value may hold more of them: "-vpn-assignments=vpn-demo=c" gives
    // the name "vpn-assignments" and the value "vpn-demo=c". "-join-token=" counts as given, with
    // an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Help returns false like a bad flag, so main ends with exit code 2 here too.
    if (name == "h" || name == "help") {
      usage();
      return false;
    }
    auto it = std::find_if(defs.begin(), defs.end(), [&](const Def& d) { return name == d.name; });
    if (it == defs.end()) {
      std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
      usage();
      return false;
    }
    // The next argument is taken whatever it looks like: after "-join-token -decision" the token
    // is "-decision".
    if (!has_value) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
        usage();
        return false;
      }
      value = argv[++i];
    }
    if (it->text) {
      *it->text = value;
    } else {
      char* end = nullptr;
      // Base 0 reads the prefix as C does, so "0x10" is 16 and "010" is 8. The end pointer must
      // reach the end of the text, which refuses "3x", and the test for an empty value refuses "",
      // where strtol would give 0.
      long n = std::strtol(value.c_str(), &end, 0);
      if (value.empty() || *end != '\0') {
        std::fprintf(stderr, "invalid value \"%s\" for flag -%s: parse error\n", value.c_str(),
                     name.c_str());
        usage();
        return false;
      }
      *it->number = static_cast<int>(n);
    }
  }
  return true;
}

// Keeps a line and its newline together: the call log, the mesh, the VPN service and main all
// print through print_line.
std::mutex out_mu;
void print_line(std::string_view line) {
  std::lock_guard lk(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output is fully buffered when it is a pipe, so without the flush a test waiting for
  // the URL line would get nothing.
  std::fflush(stdout);
}

// Appends each line to a file, written out at once so that a reader
// following the file sees every report as it comes.
class LineFile {
 public:
  // Takes ownership of f, which must be open: the destructor closes it.
  explicit LineFile(std::FILE* f) : f_(f) {}
  ~LineFile() { std::fclose(f_); }
  void write(std::string_view line) {
    std::lock_guard lk(mu_);
    std::fwrite(line.data(), 1, line.size(), f_);
    std::fputc('\n', f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  Flags flags;
  // Exit code 2 stands for a command line that is refused, here and in the flag checks below; 1
  // stands for a start that failed, such as a key, file or route error.
  if (!parse(argc, argv, flags)) return 2;

  // Signals are taken by sigwait below, on this thread only.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Must come before ControlPlane::start: a new thread inherits the mask of its creator. In a
  // thread with these signals unblocked, SIGINT would take its default action and end the process
  // without the shutdown at the end of main.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto key = qim::devcp::LoadOrCreateClusterKey(flags.cluster_key_file);
  if (!key) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", key.error().message().c_str());
    return 1;
  }
  std::shared_ptr<LineFile> reports;
  if (!flags.report_log.empty()) {
    // Append mode keeps the lines of earlier runs in the same file.
    std::FILE* f = std::fopen(flags.report_log.c_str(), "a");
    if (!f) {
      std::fprintf(stderr, "qim-dev-control-plane: -report-log %s: %s\n", flags.report_log.c_str(),
                   std::strerror(errno));
      return 1;
    }
    reports = std::make_shared<LineFile>(f);
  }
  qim::LogFunc report_log;
  // The callback holds its own reference, so the file stays open as long as any copy of the
  // callback exists. Without -report-log the function stays empty.
  if (reports) report_log = [reports](std::string_view line) { reports->write(line); };
  auto cp = qim::devcp::ControlPlane::start({.listen_addr = flags.listen,
                                             .api_prefix = flags.api_prefix,
                                             .call_log = print_line,
                                             .report_log = report_log});
  if (!cp) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", cp.error().message().c_str());
    return 1;
  }
  qim::devcp::EnrollmentService enrollment(*key, {.join_token = flags.join_token,
                                                  .decision = flags.decision,
                                                  .pending_polls = flags.pending_polls});
  qim::devcp::MeshConfigService mesh_config(*key);
  // Null without -mesh-nodes, which the VPN resolver and the route registration below both test
  // for. It is declared after mesh_config, which it publishes to, and so is destroyed before it.
  std::unique_ptr<qim::devcp::MeshNodes> mesh;
  qim::devcp::CoreRouteOptions core_options;
  if (!flags.mesh_nodes.empty()) {
    auto names = qim::devcp::MeshNodes::parse_names(flags.mesh_nodes);
    if (!names) {
      std::fprintf(stderr, "qim-dev-control-plane: -mesh-nodes: %s\n",
                   names.error().message().c_str());
      return 2;
    }
    // Checked only in mesh mode; without -mesh-nodes the flag has no effect, whatever its value.
    if (flags.mesh_candidates != "quic" && flags.mesh_candidates != "advertised" &&
        flags.mesh_candidates != "advertised-any") {
      std::fprintf(stderr,
                   "qim-dev-control-plane: -mesh-candidates: want \"quic\", \"advertised\" or "
                   "\"advertised-any\"\n");
      return 2;
    }
    mesh = std::make_unique<qim::devcp::MeshNodes>(mesh_config, std::move(*names), print_line);
    if (flags.mesh_candidates == "advertised") mesh->use_advertised_candidates();
    if (flags.mesh_candidates == "advertised-any") mesh->use_advertised_candidates(false);
    // The approval hook goes in before the enrollment routes are registered, so no node can be
    // approved without the mesh hearing of it.
    mesh->attach(enrollment);
    if (flags.mesh_direct_down == "1") mesh->set_direct_down(true);
    core_options = mesh->core_route_options();
  }
  // Names are looked up when the service asks, not here, since node ids exist only once agents
  // have enrolled. Until then, and always without a mesh, the answer is nullopt.
  qim::devcp::VPNAssignmentService vpn(
      {.resolve_node_id = [&mesh](std::string_view name) -> std::optional<std::string> {
         if (!mesh) return std::nullopt;
         auto node = mesh->node(name);
         if (!node || node->node_id.empty()) return std::nullopt;
         return node->node_id;
       },
       .log = print_line});
  // Takes one item off the front per turn: "x=a,y=b" gives "x=a" with "y=b" left, then "y=b" with
  // nothing left. A trailing comma is accepted because the rest is then empty, but in "x=a,,y=b"
  // the empty middle item has no '=' and ends the program.
  for (std::string_view rest = flags.vpn_assignments; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    auto eq = item.find('=');
    auto st = eq == std::string_view::npos
                  ? qim::Status(qim::fail("want connection id=exit node name"))
                  : vpn.set(item.substr(0, eq), item.substr(eq + 1));
    if (!st) {
      std::fprintf(stderr, "qim-dev-control-plane: -vpn-assignments: %s\n",
                   st.error().message().c_str());
      return 2;
    }
  }
  // Joins the VPN handlers to the options that already carry the mesh's heartbeat hook, as the
  // core routes are registered once with both.
  core_options.handlers = vpn.handlers();
  if (auto st = qim::devcp::register_core_routes(**cp, core_options); !st) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", st.error().message().c_str());
    return 1;
  }
  if (auto st = qim::devcp::register_transfer_routes(**cp); !st) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", st.error().message().c_str());
    return 1;
  }
  if (auto st = enrollment.register_routes((*cp)->api_mux()); !st) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", st.error().message().c_str());
    return 1;
  }
  if (auto st = mesh_config.register_routes(**cp); !st) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", st.error().message().c_str());
    return 1;
  }
  if (mesh) {
    if (auto st = mesh->register_routes(**cp); !st) {
      std::fprintf(stderr, "qim-dev-control-plane: %s\n", st.error().message().c_str());
      return 1;
    }
  }
  qim::devcp::ServiceChannelService service_channels(*key);
  if (auto st = service_channels.register_routes(**cp); !st) {
    std::fprintf(stderr, "qim-dev-control-plane: %s\n", st.error().message().c_str());
    return 1;
  }
  // Printed after every route is registered, so an agent that waits for this line finds them all.
  // The URL comes from the control plane and not from the flag, since with port 0 the system picks
  // the port.
  print_line((*cp)->base_url());
  print_line(fmt::format("cluster_authority_public_key={} cluster_authority_fingerprint={}",
                         enrollment.key().public_key_base64(), enrollment.fingerprint()));
  int sig = 0;
  // Blocks until one of the two signals is pending. One that arrived during startup was held back
  // by the mask and is taken here at once.
  sigwait(&set, &sig);
  // The server stops before the services its routes call are destroyed.
  cp->reset();
  return 0;
}
