/*
 * Turns a Linux host into a router for a VPN client network by running "ip", "iptables" and
 * "sysctl" and by writing kernel setting files. openGatewayTun creates the device and hands over
 * to configureGatewayInterface, which runs the steps in a fixed order and returns the first error,
 * leaving earlier steps in place. The steps look at the present state or set an absolute value, so
 * the set-up can be repeated on a configured host. The small rule builders serve both the set-up
 * and the snapshot, so a rule is looked up with the same words it was inserted with.
 */
#include "internal/vpngateway/host_network.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <set>
#include <sstream>

#include "internal/platform/file.h"
#include "internal/platform/strings.h"

namespace qim::vpnruntime {

namespace {

using Args = std::vector<std::string>;

// net.ParseCIDR's rule: an IPv4 or IPv6 address, "/", a prefix length that
// fits the address.
Status parseCIDR(std::string_view text) {
  const Error bad = errorf("invalid CIDR address: {}", text);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail(bad);
  // inet_pton needs a NUL-terminated string, which a slice of a view is not.
  const std::string addr(text.substr(0, slash));
  const std::string_view bits = text.substr(slash + 1);
  unsigned char buf[16];
  int maxBits = 0;
  if (::inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    maxBits = 32;
  } else if (::inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    maxBits = 128;
  } else {
    return fail(bad);
  }
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "24x" and "8/8" are refused there. A leading zero is refused only when more digits follow, so
  // "0" passes and "024" does not. With an IPv4 address "33" fails against maxBits 32.
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n < 0 ||
      n > maxBits || (bits.size() > 1 && bits[0] == '0')) {
    return fail(bad);
  }
  return ok();
}

// Writes `text` into an existing kernel setting file (created 0644 if missing).
bool writeSetting(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // A short write counts as a failure, so the caller goes on to its sysctl fallback.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first in the condition so that the descriptor is released even when the write
  // failed.
  return ::close(fd) == 0 && ok;
}

// A name as one part of a dotted sysctl key: the key separates its parts
// with dots, so a dot inside the name is written as "/" ("eth0.100" gives
// net.ipv4.conf.eth0/100.rp_filter).
std::string sysctlKeyPart(std::string_view name) {
  std::string out(name);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path.c_str());
  // A directory that cannot be opened gives an empty list, not an error.
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir returns names in no set order; sorting makes the order of the later writes and
  // commands repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// The position must follow the chain directly, and only -I takes one. Table "filter", op "-I",
// chain "FORWARD" and the rule "-i qimvpn0 -j ACCEPT" with insertFirst give "-t filter -I FORWARD
// 1 -i qimvpn0 -j ACCEPT"; the same call with "-C" leaves out the "1".
Args iptablesArgs(std::string_view table, std::string_view op, std::string_view chain,
                  const Args& rule, bool insertFirst = false) {
  Args a{"-t", std::string(table), std::string(op), std::string(chain)};
  if (insertFirst) a.emplace_back("1");
  a.insert(a.end(), rule.begin(), rule.end());
  return a;
}

Args forwardInRule(std::string_view name) { return {"-i", std::string(name), "-j", "ACCEPT"}; }
// Lets through to the clients only packets of connections that conntrack already knows, or related
// ones, so outside hosts cannot open new connections through this rule.
Args forwardOutEstablishedRule(std::string_view name) {
  return {"-o",        std::string(name),     "-m", "conntrack",
          "--ctstate", "RELATED,ESTABLISHED", "-j", "ACCEPT"};
}
Args masqueradeRule(std::string_view route) {
  return {"-s", std::string(route), "-j", "MASQUERADE"};
}
Args egressMasqueradeRule(std::string_view route, std::string_view egress) {
  return {"-s", std::string(route), "-o", std::string(egress), "-j", "MASQUERADE"};
}
// `direction` is "-i" or "-o". The flag match takes TCP packets with SYN set and RST clear, the
// ones that carry the MSS option. A segment of 900 bytes with 20 bytes each of IPv4 and TCP header
// makes 940, which fits the interface MTU of 1000.
Args mssClampRule(std::string_view direction, std::string_view name) {
  return {std::string(direction),
          std::string(name),
          "-p",
          "tcp",
          "--tcp-flags",
          "SYN,RST",
          "SYN",
          "-j",
          "TCPMSS",
          "--set-mss",
          std::to_string(gatewayClampedMSS)};
}

}  // namespace

hostNetwork defaultHostNetwork() {
  return hostNetwork{.Runner = std::make_shared<platform::exec::SystemRunner>()};
}

tunDevice::~tunDevice() {
  // After Detach this does nothing, so an interface name that now belongs to another device is not
  // set down here.
  if (!closed_) (void)Close();
}

Status tunDevice::Close() {
  if (closed_) return fail("invalid argument");
  // Set before the work is done, so a close that reports an error is not tried again by the
  // destructor.
  closed_ = true;
  (void)host_.Runner->Run("ip", {"link", "set", file_->name(), "down"});
  return file_->Close();
}

Status tunDevice::Detach() {
  if (closed_) return fail("invalid argument");
  closed_ = true;
  return file_->Close();
}

Status runCommand(const hostNetwork& host, const std::string& program, const Args& args) {
  platform::exec::CommandResult r = host.Runner->Run(program, args);
  if (!r.Err) return ok();
  // The message carries the program's output, which usually says more than the exit status, and
  // the runner's error is kept as the cause.
  return fail(Error(fmt::format("{} {} failed: {}: {}", program, strings::FormatList(args),
                                r.Err->message(), r.Output),
                    {*r.Err}));
}

Result<std::string> readTrimmedFile(const std::string& path) {
  auto text = file::read_file(path, 1 << 20);
  if (!text) return fail(text.error());
  return std::string(strings::TrimSpace(*text));
}

Result<std::unique_ptr<tunDevice>> openGatewayTunDevice(const hostNetwork& host,
                                                        std::string_view name) {
  auto file = platform::tun::Device::Open(name);
  if (!file) return fail(file.error());
  return std::make_unique<tunDevice>(std::move(*file), host);
}

void cleanupStaleGatewayInterface(const hostNetwork& host, std::string_view name) {
  const std::string n(strings::TrimSpace(name));
  if (n.empty()) return;
  (void)host.Runner->Run("ip", {"link", "set", std::string(name), "down"});
  (void)host.Runner->Run("ip", {"link", "delete", std::string(name)});
}

Result<std::unique_ptr<tunDevice>> openGatewayTun(const hostNetwork& host, std::string_view name,
                                                  std::string_view addressCIDR,
                                                  std::string_view routeCIDR) {
  // The kernel keeps 15 bytes and a NUL: a longer name would make a device
  // of another name than every later command uses.
  if (name.size() > gatewayMaxInterfaceNameBytes) {
    return fail(errorf("invalid vpn gateway interface name {}: longer than {} bytes",
                       strings::Quote(name), gatewayMaxInterfaceNameBytes));
  }
  auto dev = openGatewayTunDevice(host, name);
  // Only a busy name is worth the clean-up, and it is tried once: a second busy error goes back to
  // the caller, like any other open error.
  if (!dev && is(dev.error(), platform::tun::ErrBusy)) {
    cleanupStaleGatewayInterface(host, name);
    dev = openGatewayTunDevice(host, name);
  }
  if (!dev) return fail(dev.error());
  // The close result is dropped so that the caller sees the error of the step that failed.
  if (auto st = configureGatewayInterface(host, name, addressCIDR, routeCIDR); !st) {
    (void)(*dev)->Close();
    return fail(st.error());
  }
  return dev;
}

Status configureGatewayInterface(const hostNetwork& host, std::string_view name,
                                 std::string_view addressCIDR, std::string_view routeCIDR) {
  // Checked ahead of the first command, so a malformed address leaves the host as it was.
  if (auto st = parseCIDR(addressCIDR); !st) {
    return fail(Error(fmt::format("invalid vpn gateway address {}: {}", strings::Quote(addressCIDR),
                                  st.error().message()),
                      {st.error()}));
  }
  const std::string n(name);
  // "replace" also succeeds when the interface already has the address, where "add" would fail.
  if (auto st = runCommand(host, "ip", {"addr", "replace", std::string(addressCIDR), "dev", n});
      !st)
    return st;
  if (auto st = runCommand(host, "ip",
                           {"link", "set", "dev", n, "mtu", std::to_string(gatewayInterfaceMTU)});
      !st)
    return st;
  if (auto st = runCommand(host, "ip", {"link", "set", n, "up"}); !st) return st;
  if (auto st = enableIPv4Forwarding(host); !st) return st;
  // The interface exists by now, so the kernel has a conf directory under its name.
  if (auto st = disableReversePathFiltering(host, name); !st) return st;
  if (auto st = ensureForwardingRules(host, name); !st) return st;
  if (auto st = ensureMasqueradeRules(host, routeCIDR); !st) return st;
  return ensureMSSClampRule(host, name);
}

Status enableIPv4Forwarding(const hostNetwork& host) {
  const std::string path = host.ProcNetIPv4 + "/ip_forward";
  auto current = readTrimmedFile(path);
  // Only the first character counts, so "1" needs no write. An unreadable or empty file falls
  // through to the write, and a failed write to sysctl.
  if (current && !current->empty() && (*current)[0] == '1') return ok();
  if (writeSetting(path, "1\n")) return ok();
  return runCommand(host, "sysctl", {"-w", "net.ipv4.ip_forward=1"});
}

Status disableReversePathFiltering(const hostNetwork& host, std::string_view name) {
  // The kernel applies the higher of the "all" value and the interface's own, so both have to be
  // 0. "default" is what interfaces created later start with.
  std::vector<std::string> keys{"all", "default", std::string(name)};
  for (std::string& k : listDirectory(host.ProcNetIPv4 + "/conf")) keys.push_back(std::move(k));
  std::set<std::string> seen;
  for (const std::string& key : keys) {
    // The directory listing names "all", "default" and the gateway's interface again; the set
    // keeps each from being handled twice.
    if (!seen.insert(key).second) continue;
    const std::string path = fmt::format("{}/conf/{}/rp_filter", host.ProcNetIPv4, key);
    // An interface may be gone since the listing, or have no such setting; that is not an error.
    if (!fileExists(path)) continue;
    if (writeSetting(path, "0\n")) continue;
    // The first key that neither way can set ends the loop, and keys handled before it stay at 0.
    if (auto st =
            runCommand(host, "sysctl",
                       {"-w", fmt::format("net.ipv4.conf.{}.rp_filter=0", sysctlKeyPart(key))});
        !st)
      return st;
  }
  return ok();
}

bool iptablesRulePresent(const hostNetwork& host, std::string_view table, std::string_view chain,
                         const Args& rule) {
  // iptables -C also exits non-zero when it cannot do the check, so false means "not confirmed"
  // and not strictly "absent".
  return !host.Runner->Run("iptables", iptablesArgs(table, "-C", chain, rule)).Err;
}

Status ensureIPTablesRule(const hostNetwork& host, std::string_view table, std::string_view chain,
                          const Args& rule) {
  // Whatever the reason the check failed, the insert is tried and its error is the one reported.
  // Position 1 puts the rule ahead of existing ones, such as a DROP that would otherwise match
  // first.
  if (runCommand(host, "iptables", iptablesArgs(table, "-C", chain, rule))) return ok();
  return runCommand(host, "iptables", iptablesArgs(table, "-I", chain, rule, true));
}

Status ensureForwardingRules(const hostNetwork& host, std::string_view name) {
  if (auto st = ensureIPTablesRule(host, "filter", "FORWARD", forwardInRule(name)); !st) return st;
  if (ensureIPTablesRule(host, "filter", "FORWARD", forwardOutEstablishedRule(name))) return ok();
  // Without the conntrack match every packet towards the clients is let through.
  return ensureIPTablesRule(host, "filter", "FORWARD", {"-o", std::string(name), "-j", "ACCEPT"});
}

Status ensureMasqueradeRules(const hostNetwork& host, std::string_view routeCIDR) {
  // The rule for the egress interface is an extra: if the lookup fails or finds no default route,
  // the rule without an interface is still put in place.
  if (auto egress = defaultIPv4Interface(host); egress && !egress->empty()) {
    if (auto st = ensureIPTablesRule(host, "nat", "POSTROUTING",
                                     egressMasqueradeRule(routeCIDR, *egress));
        !st)
      return st;
  }
  return ensureIPTablesRule(host, "nat", "POSTROUTING", masqueradeRule(routeCIDR));
}

Status ensureMSSClampRule(const hostNetwork& host, std::string_view name) {
  // The MSS in a SYN limits what the other side sends back. Clamping "-i" therefore bounds
  // segments towards the clients, and clamping "-o" bounds those the clients send.
  if (auto st = ensureIPTablesRule(host, "mangle", "FORWARD", mssClampRule("-i", name)); !st)
    return st;
  return ensureIPTablesRule(host, "mangle", "FORWARD", mssClampRule("-o", name));
}

Result<std::string> defaultIPv4Interface(const hostNetwork& host) {
  platform::exec::CommandResult r =
      host.Runner->Run("ip", {"-o", "-4", "route", "show", "default"});
  if (r.Err) {
    return fail(Error(fmt::format("ip default route failed: {}: {}", r.Err->message(), r.Output),
                      {*r.Err}));
  }
  std::istringstream words(r.Output);
  std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                  std::istream_iterator<std::string>()};
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    if (fields[i] == "dev") return fields[i + 1];
  }
  return std::string();
}

// Changes nothing on the host, but runs up to five commands. A setting that cannot be read is left
// out instead of failing the whole snapshot.
json::Object gatewayPlatformSnapshot(const hostNetwork& host, std::string_view interfaceName,
                                     std::string_view routeCIDR) {
  json::Object out;
  out["os"] = json::Any::of(std::string("linux"));
  out["interface"] = json::Any::of(std::string(interfaceName));
  out["route_cidr"] = json::Any::of(std::string(routeCIDR));
  if (auto v = readTrimmedFile(host.ProcNetIPv4 + "/ip_forward")) {
    out["ipv4_forward"] = json::Any::of(*v);
  }
  for (std::string_view key :
       {std::string_view("all"), std::string_view("default"), interfaceName}) {
    if (strings::TrimSpace(key).empty()) continue;
    if (auto v = readTrimmedFile(fmt::format("{}/conf/{}/rp_filter", host.ProcNetIPv4, key))) {
      out[fmt::format("rp_filter_{}", key)] = json::Any::of(*v);
    }
  }
  if (!interfaceName.empty()) {
    out["forward_in_rule"] =
        json::Any::of(iptablesRulePresent(host, "filter", "FORWARD", forwardInRule(interfaceName)));
    out["forward_out_established_rule"] = json::Any::of(
        iptablesRulePresent(host, "filter", "FORWARD", forwardOutEstablishedRule(interfaceName)));
  }
  if (!routeCIDR.empty()) {
    out["masquerade_rule"] =
        json::Any::of(iptablesRulePresent(host, "nat", "POSTROUTING", masqueradeRule(routeCIDR)));
    // Without a default route both egress keys are missing, which a reader can tell from a rule
    // that was looked for and reported false.
    if (auto egress = defaultIPv4Interface(host); egress && !egress->empty()) {
      out["default_egress"] = json::Any::of(*egress);
      out["egress_masquerade_rule"] = json::Any::of(iptablesRulePresent(
          host, "nat", "POSTROUTING", egressMasqueradeRule(routeCIDR, *egress)));
    }
  }
  return out;
}

}  // namespace qim::vpnruntime
