/*
 * Checks the host set-up without touching the real host: commands go to a runner that records them
 * and answers from a rule, and kernel settings are files in a temporary directory. A test builds a
 * Host whose rule plays one state of the machine, calls a set-up function, then compares the
 * recorded command lines and the setting files. Most comparisons are of whole call lists, so
 * adding, dropping or reordering a command in the set-up means changing the expected lists here.
 */
#include "internal/vpngateway/host_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/vpngateway/recording_runner_test_util.h"

namespace qim::vpnruntime {
namespace {

using testing::RecordingRunner;
using Calls = std::vector<std::string>;
namespace fs = std::filesystem;

// A stand-in for /proc/sys/net/ipv4 with the files the set-up touches.
class ProcDir {
 public:
  ProcDir() {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for several directories within one program.
    root_ = fs::temp_directory_path() /
            ("qim-vpn-proc-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    // Forwarding starts off and the filters start on, the opposite of what the set-up wants, so a
    // setting that was skipped shows up.
    write("ip_forward", "0\n");
    for (std::string key : {"all", "default", "eth0", "lo", "qimvpn0"}) {
      fs::create_directories(root_ / "conf" / key);
      write("conf/" + key + "/rp_filter", "1\n");
    }
  }
  ~ProcDir() { fs::remove_all(root_); }
  // Replaces the whole file. The parent directory must exist already, since a stream that fails to
  // open writes nothing and reports nothing here.
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }
  // A missing file reads as an empty string.
  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Makes writes to the file fail (a directory in its place).
  void unwritable(const std::string& rel) {
    // Opening a directory for writing fails for root as well, which permission bits would not
    // ensure. The path still exists, so disableReversePathFiltering does not skip it and reaches
    // its sysctl fallback.
    fs::remove(root_ / rel);
    fs::create_directories(root_ / rel);
  }
  std::string path() const { return root_.string(); }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

const std::string kDefaultRoute = "default via 10.0.0.1 dev eth0 proto static metric 100\n";

// Answers like a host where no rule exists yet and every change succeeds.
platform::exec::CommandResult freshHost(const std::vector<std::string>& argv) {
  // In an iptables call argv[1] and argv[2] are "-t" and the table, so argv[3] is the operation.
  // The program is tested first because other commands may have fewer words.
  if (argv[0] == "iptables" && argv[3] == "-C") return RecordingRunner::exitStatus(1);
  if (RecordingRunner::join(argv) == "ip -o -4 route show default")
    return {.Output = kDefaultRoute};
  // A result without an error counts as success, so inserts, "ip" changes and sysctl calls all
  // pass.
  return {};
}

// Listed in the order configureGatewayInterface issues them, and the tests use the indexes: 0 and
// 1 are the forwarding checks, 2 is the default route lookup that comes before the masquerade
// checks 3 and 4, and 5 and 6 are the MSS clamps.
const Calls kRuleChecks = {
    "iptables -t filter -C FORWARD -i qimvpn0 -j ACCEPT",
    "iptables -t filter -C FORWARD -o qimvpn0 -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
    "ip -o -4 route show default",
    "iptables -t nat -C POSTROUTING -s 10.77.0.0/24 -o eth0 -j MASQUERADE",
    "iptables -t nat -C POSTROUTING -s 10.77.0.0/24 -j MASQUERADE",
    "iptables -t mangle -C FORWARD -i qimvpn0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss "
    "900",
    "iptables -t mangle -C FORWARD -o qimvpn0 -p tcp --tcp-flags SYN,RST SYN -j TCPMSS --set-mss "
    "900",
};

struct Host {
  explicit Host(RecordingRunner::Rule rule)
      : runner(std::make_shared<RecordingRunner>(std::move(rule))),
        host{.Runner = runner, .ProcNetIPv4 = proc.path()} {}
  // Members are built in the order they are declared, and `host` takes its path from `proc` and
  // its runner from `runner`, so it has to stay last.
  ProcDir proc;
  std::shared_ptr<RecordingRunner> runner;
  hostNetwork host;
};

TEST(HostNetwork, FirstStartRunsEveryStepAndInsertsEveryRule) {
  Host h(freshHost);
  ASSERT_TRUE(configureGatewayInterface(h.host, "qimvpn0", "10.77.0.1/24", "10.77.0.0/24"));
  // As the checks all answer exit status 1, each is followed at once by its insert at position 1.
  EXPECT_EQ(h.runner->calls(),
            (Calls{
                "ip addr replace 10.77.0.1/24 dev qimvpn0",
                "ip link set dev qimvpn0 mtu 1000",
                "ip link set qimvpn0 up",
                kRuleChecks[0],
                "iptables -t filter -I FORWARD 1 -i qimvpn0 -j ACCEPT",
                kRuleChecks[1],
                "iptables -t filter -I FORWARD 1 -o qimvpn0 -m conntrack --ctstate "
                "RELATED,ESTABLISHED -j ACCEPT",
                kRuleChecks[2],
                kRuleChecks[3],
                "iptables -t nat -I POSTROUTING 1 -s 10.77.0.0/24 -o eth0 -j MASQUERADE",
                kRuleChecks[4],
                "iptables -t nat -I POSTROUTING 1 -s 10.77.0.0/24 -j MASQUERADE",
                kRuleChecks[5],
                "iptables -t mangle -I FORWARD 1 -i qimvpn0 -p tcp --tcp-flags SYN,RST SYN -j "
                "TCPMSS --set-mss 900",
                kRuleChecks[6],
                "iptables -t mangle -I FORWARD 1 -o qimvpn0 -p tcp --tcp-flags SYN,RST SYN -j "
                "TCPMSS --set-mss 900",
            }));
  EXPECT_EQ(h.proc.read("ip_forward"), "1\n");
  // Besides the gateway's own interface, the others found in the conf directory are switched off
  // too.
  for (std::string key : {"all", "default", "eth0", "lo", "qimvpn0"}) {
    EXPECT_EQ(h.proc.read("conf/" + key + "/rp_filter"), "0\n") << key;
  }
}

TEST(HostNetwork, RulesAlreadyPresentAreOnlyTested) {
  Host h([](const std::vector<std::string>& argv) -> platform::exec::CommandResult {
    if (RecordingRunner::join(argv) == "ip -o -4 route show default")
      return {.Output = kDefaultRoute};
    return {};
  });
  // Written without a newline on purpose: the set-up writes "1\n", so a needless rewrite would
  // change the text compared at the end.
  h.proc.write("ip_forward", "1");
  ASSERT_TRUE(configureGatewayInterface(h.host, "qimvpn0", "10.77.0.1/24", "10.77.0.0/24"));
  Calls want{"ip addr replace 10.77.0.1/24 dev qimvpn0", "ip link set dev qimvpn0 mtu 1000",
             "ip link set qimvpn0 up"};
  // Three "ip" steps and the seven entries of kRuleChecks, with no insert among them.
  want.insert(want.end(), kRuleChecks.begin(), kRuleChecks.end());
  EXPECT_EQ(h.runner->calls(), want);
  EXPECT_EQ(h.proc.read("ip_forward"), "1") << "a set forwarding flag is not rewritten";
}

TEST(HostNetwork, WithoutConntrackEveryPacketTowardsTheClientsIsAccepted) {
  Host h([](const std::vector<std::string>& argv) -> platform::exec::CommandResult {
    const std::string line = RecordingRunner::join(argv);
    // Matches both the check and the insert of the conntrack rule. With both failing,
    // ensureForwardingRules turns to the plain "-o" rule, whose check answers 1 and whose insert
    // succeeds.
    if (line.find("conntrack") != std::string::npos) {
      return RecordingRunner::exitStatus(2, "iptables: No chain/target/match by that name.\n");
    }
    if (argv[0] == "iptables" && argv[3] == "-C") return RecordingRunner::exitStatus(1);
    return {};
  });
  ASSERT_TRUE(ensureForwardingRules(h.host, "qimvpn0"));
  EXPECT_EQ(
      h.runner->calls(),
      (Calls{kRuleChecks[0], "iptables -t filter -I FORWARD 1 -i qimvpn0 -j ACCEPT", kRuleChecks[1],
             "iptables -t filter -I FORWARD 1 -o qimvpn0 -m conntrack --ctstate "
             "RELATED,ESTABLISHED -j ACCEPT",
             "iptables -t filter -C FORWARD -o qimvpn0 -j ACCEPT",
             "iptables -t filter -I FORWARD 1 -o qimvpn0 -j ACCEPT"}));
}

TEST(HostNetwork, WithoutDefaultRouteOnlyTheRouteIsMasqueraded) {
  Host h([](const std::vector<std::string>& argv) -> platform::exec::CommandResult {
    if (argv[0] == "iptables" && argv[3] == "-C") return RecordingRunner::exitStatus(1);
    // The route lookup succeeds with empty output, which stands for a host without a default
    // route, not for a failed command.
    return {};
  });
  ASSERT_TRUE(ensureMasqueradeRules(h.host, "10.77.0.0/24"));
  EXPECT_EQ(h.runner->calls(),
            (Calls{"ip -o -4 route show default", kRuleChecks[4],
                   "iptables -t nat -I POSTROUTING 1 -s 10.77.0.0/24 -j MASQUERADE"}));
  h.runner->clear();
  json::Object snap = gatewayPlatformSnapshot(h.host, "qimvpn0", "10.77.0.0/24");
  // The keys must be absent altogether, while the rule that was looked for and not found is
  // reported as false.
  EXPECT_EQ(snap.count("default_egress"), 0u);
  EXPECT_EQ(snap.count("egress_masquerade_rule"), 0u);
  EXPECT_EQ(snap.at("masquerade_rule").json(), "false");
}

TEST(HostNetwork, SnapshotReportsSettingsAndRules) {
  Host h([](const std::vector<std::string>& argv) -> platform::exec::CommandResult {
    const std::string line = RecordingRunner::join(argv);
    // A route without a gateway has "dev" directly after "default", so the interface name is found
    // by the word before it and not by a fixed position.
    if (line == "ip -o -4 route show default") return {.Output = "default dev eth1 scope link\n"};
    // Only the egress masquerade check contains "-o eth1", since the forwarding check names
    // qimvpn0. Exactly one rule is thus reported missing.
    if (line.find("-o eth1") != std::string::npos) return RecordingRunner::exitStatus(1);
    return {};
  });
  // The blank and the newline must be trimmed: the snapshot shows "1".
  h.proc.write("ip_forward", " 1\n");
  json::Object snap = gatewayPlatformSnapshot(h.host, "qimvpn0", "10.77.0.0/24");
  // Comparing the whole map as JSON text also catches a key that should not be there.
  std::map<std::string, std::string> got;
  for (const auto& [k, v] : snap) got[k] = std::string(v.json());
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"os", "\"linux\""},
                     {"interface", "\"qimvpn0\""},
                     {"route_cidr", "\"10.77.0.0/24\""},
                     {"ipv4_forward", "\"1\""},
                     {"rp_filter_all", "\"1\""},
                     {"rp_filter_default", "\"1\""},
                     {"rp_filter_qimvpn0", "\"1\""},
                     {"forward_in_rule", "true"},
                     {"forward_out_established_rule", "true"},
                     {"masquerade_rule", "true"},
                     {"default_egress", "\"eth1\""},
                     {"egress_masquerade_rule", "false"},
                 }));
  // Two forwarding checks, the masquerade check, the route lookup and the egress check.
  EXPECT_EQ(h.runner->calls().size(), 5u);
}

TEST(HostNetwork, KernelSettingsFallBackToSysctl) {
  Host h(freshHost);
  h.proc.unwritable("ip_forward");
  h.proc.unwritable("conf/lo/rp_filter");
  ASSERT_TRUE(enableIPv4Forwarding(h.host));
  ASSERT_TRUE(disableReversePathFiltering(h.host, "qimvpn0"));
  // Only the two settings whose files refuse the write go through sysctl; the rest are written
  // directly and leave no call.
  EXPECT_EQ(h.runner->calls(),
            (Calls{"sysctl -w net.ipv4.ip_forward=1", "sysctl -w net.ipv4.conf.lo.rp_filter=0"}));

  Host failing([](const std::vector<std::string>&) {
    return RecordingRunner::exitStatus(255, "sysctl: permission denied\n");
  });
  // The keys are taken as "all", "default", the given name, then the listing. "all" is therefore
  // written before "default" fails, and "eth0" is not reached. The name "missing0" has no
  // directory here.
  failing.proc.unwritable("conf/default/rp_filter");
  auto st = disableReversePathFiltering(failing.host, "missing0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "sysctl [-w net.ipv4.conf.default.rp_filter=0] failed: exit status 255: sysctl: "
            "permission denied\n");
  EXPECT_EQ(failing.proc.read("conf/all/rp_filter"), "0\n");
  EXPECT_EQ(failing.proc.read("conf/eth0/rp_filter"), "1\n") << "stops at the first failure";
}

// The fallback's key writes a dot inside an interface name as "/", as the
// kernel's sysctl names expect, while the file path keeps the name as it is.
TEST(HostNetwork, SysctlFallbackKeyOfDottedInterfaceNames) {
  struct Case {
    std::string name, call;
  };
  for (const Case& c : {
           Case{"qimvpn0", "sysctl -w net.ipv4.conf.qimvpn0.rp_filter=0"},
           Case{"eth0.100", "sysctl -w net.ipv4.conf.eth0/100.rp_filter=0"},
           Case{"br.1.2", "sysctl -w net.ipv4.conf.br/1/2.rp_filter=0"},
           Case{"vlan-7", "sysctl -w net.ipv4.conf.vlan-7.rp_filter=0"},
       }) {
    Host h(freshHost);
    fs::create_directories(fs::path(h.proc.path()) / "conf" / c.name);
    // Only this one file refuses the write, so exactly one sysctl call is expected.
    h.proc.unwritable("conf/" + c.name + "/rp_filter");
    ASSERT_TRUE(disableReversePathFiltering(h.host, c.name)) << c.name;
    EXPECT_EQ(h.runner->calls(), Calls{c.call}) << c.name;
  }
}

TEST(HostNetwork, RefusalsBeforeAnythingRuns) {
  struct Case {
    std::string name, address, err;
  };
  for (const Case& c : {
           // Sixteen letters, one more than the longest name allowed.
           Case{"abcdefghijklmnop", "10.77.0.1/24",
                "invalid vpn gateway interface name \"abcdefghijklmnop\": longer than 15 bytes"},
           Case{"qimvpn0", "10.77.0.1",
                "invalid vpn gateway address \"10.77.0.1\": invalid CIDR address: 10.77.0.1"},
           Case{"qimvpn0", "10.77.0.1/33",
                "invalid vpn gateway address \"10.77.0.1/33\": invalid CIDR address: 10.77.0.1/33"},
           Case{"qimvpn0", "nonsense/8",
                "invalid vpn gateway address \"nonsense/8\": invalid CIDR address: nonsense/8"},
       }) {
    Host h(freshHost);
    auto start = [&]() -> Status {
      // Names of legal length go straight to the configuration step, because openGatewayTun would
      // go on to open a real TUN device. The long name can use it, as it is refused before the
      // open.
      if (c.name.size() <= 15) return configureGatewayInterface(h.host, c.name, c.address, "x");
      auto dev = openGatewayTun(h.host, c.name, c.address, "10.77.0.0/24");
      if (!dev) return fail(dev.error());
      return ok();
    };
    Status st = start();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_TRUE(h.runner->calls().empty()) << c.err;
  }
  // An IPv6 address allows prefixes up to 128, so 64 passes. The temporary Host lives until the
  // full expression ends, so its directory and runner outlast the call.
  EXPECT_TRUE(configureGatewayInterface(Host(freshHost).host, "qimvpn0", "fd00::1/64", "x"));
}

TEST(HostNetwork, FailingStepStopsTheSetUp) {
  Host h([](const std::vector<std::string>& argv) -> platform::exec::CommandResult {
    // Matches only the MTU command: "ip addr replace" differs at argv[1], and "ip link set qimvpn0
    // up" has the interface name at argv[3].
    if (argv[1] == "link" && argv[2] == "set" && argv[3] == "dev") {
      return RecordingRunner::exitStatus(2, "Error: mtu less than device minimum.\n");
    }
    return {};
  });
  auto st = configureGatewayInterface(h.host, "qimvpn0", "10.77.0.1/24", "10.77.0.0/24");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "ip [link set dev qimvpn0 mtu 1000] failed: exit status 2: Error: mtu less than "
            "device minimum.\n");
  // The address and the MTU command; "up" is not run any more.
  EXPECT_EQ(h.runner->calls().size(), 2u);
  // Forwarding is switched on after the link steps, so a failure at the MTU leaves it off.
  EXPECT_EQ(h.proc.read("ip_forward"), "0\n");
}

TEST(HostNetwork, DefaultRouteParsing) {
  struct Case {
    std::string output;
    std::string want;
  };
  // The cases are an ordinary route, no output, a line cut off after "dev", which gives "" and no
  // read past the last word, and two default routes, where the first one is taken.
  for (const Case& c :
       {Case{kDefaultRoute, "eth0"}, Case{"", ""}, Case{"default via 1.2.3.4 dev", ""},
        Case{"default dev wg0\ndefault via 10.0.0.1 dev eth0\n", "wg0"}}) {
    Host h([&](const std::vector<std::string>&) {
      return platform::exec::CommandResult{.Output = c.output};
    });
    auto got = defaultIPv4Interface(h.host);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.output;
  }
  // A command that fails is an error, unlike empty output, which is a valid answer of no
  // interface.
  Host broken([](const std::vector<std::string>&) {
    return RecordingRunner::exitStatus(1, "Error: ipv4: FIB table does not exist.\n");
  });
  auto err = defaultIPv4Interface(broken.host);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(),
            "ip default route failed: exit status 1: Error: ipv4: FIB table does not exist.\n");
}

TEST(HostNetwork, CleanupIgnoresFailuresAndBlankNames) {
  // Both commands fail, yet "delete" still has to run after the failed "down".
  Host h([](const std::vector<std::string>&) { return RecordingRunner::exitStatus(1); });
  cleanupStaleGatewayInterface(h.host, " \t");
  EXPECT_TRUE(h.runner->calls().empty());
  cleanupStaleGatewayInterface(h.host, "qimvpn0");
  EXPECT_EQ(h.runner->calls(), (Calls{"ip link set qimvpn0 down", "ip link delete qimvpn0"}));
}

}  // namespace
}  // namespace qim::vpnruntime
