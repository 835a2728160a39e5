// The gateway's TUN device and the host set-up that makes the kernel route
// and masquerade the VPN client network through it.
//
//   hostNetwork host = defaultHostNetwork();
//   Result<std::unique_ptr<tunDevice>> dev = openGatewayTun(host, "qimvpn0", "10.77.0.1/24",
//   "10.77.0.0/24");
//
// Opening binds "/dev/net/tun" to the name (a name still held by an earlier
// descriptor is set down, deleted and opened once more) and configures the
// interface: address, MTU 1000, up; IPv4 forwarding on; reverse-path
// filtering off; the forwarding, masquerading and MSS-clamping (900) rules,
// each tested with iptables -C and inserted at position 1 only when missing.
// None of the host changes is undone: closing a device only sets its
// interface down. No route is added: the connected route of the address
// covers the client network.
//
// Programs ("ip", "iptables", "sysctl") run through the host's runner with
// an argument vector, never a shell; the kernel settings are files under
// the host's /proc/sys/net/ipv4 (both replaceable in tests).
//
// Thread-safety: the functions keep no state; the device's Read and Write
// may run at once on two threads (see platform/tun).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/exec/exec.h"
#include "internal/platform/json.h"
#include "internal/platform/tun/tun.h"

namespace qim::vpnruntime {

inline constexpr int gatewayInterfaceMTU = 1000;
inline constexpr int gatewayClampedMSS = 900;
inline constexpr std::size_t gatewayMaxInterfaceNameBytes = platform::tun::kIfNameSize - 1;

struct hostNetwork {
  std::shared_ptr<platform::exec::Runner> Runner;
  std::string ProcNetIPv4 = "/proc/sys/net/ipv4";
};
hostNetwork defaultHostNetwork();

// What a gateway run reads from and writes to: one IP packet per call.
class readWriteCloser {
 public:
  virtual ~readWriteCloser() = default;
  // Blocks for the next packet; fails with platform::tun::ErrWoken after Wake.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Errors wrap platform::tun::ErrPacketRejected when only this packet was refused.
  virtual Status Write(std::span<const std::uint8_t> packet) = 0;
  // Ends the current and every later Read.
  virtual void Wake() = 0;
  virtual Status Close() = 0;
  // As Close, but leaves the interface alone: another device holds its name.
  virtual Status Detach() = 0;
};

// A TUN interface: Close runs "ip link set NAME down" (result ignored), then
// closes the descriptor; Detach only closes the descriptor. A second Close or
// Detach reports "invalid argument".
class tunDevice final : public readWriteCloser {
 public:
  tunDevice(std::unique_ptr<platform::tun::Device> file, hostNetwork host)
      : file_(std::move(file)), host_(std::move(host)) {}
  ~tunDevice() override;

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override { return file_->Read(buffer); }
  Status Write(std::span<const std::uint8_t> packet) override { return file_->Write(packet); }
  void Wake() override { file_->Wake(); }
  Status Close() override;
  Status Detach() override;

  const std::string& name() const { return file_->name(); }
  int fd() const { return file_->fd(); }

 private:
  std::unique_ptr<platform::tun::Device> file_;
  hostNetwork host_;
  bool closed_ = false;
};

// Errors: "invalid vpn gateway interface name %q: longer than 15 bytes"
// before anything runs; "open /dev/net/tun: ..."; "configure tun NAME: ...";
// "invalid vpn gateway address %q: ..."; a failed step's runCommand error.
// On a set-up failure the device is closed.
Result<std::unique_ptr<tunDevice>> openGatewayTun(const hostNetwork& host, std::string_view name,
                                                  std::string_view addressCIDR,
                                                  std::string_view routeCIDR);
Result<std::unique_ptr<tunDevice>> openGatewayTunDevice(const hostNetwork& host,
                                                        std::string_view name);
// "ip link set NAME down" and "ip link delete NAME", results ignored; nothing
// for a blank name.
void cleanupStaleGatewayInterface(const hostNetwork& host, std::string_view name);
Status configureGatewayInterface(const hostNetwork& host, std::string_view name,
                                 std::string_view addressCIDR, std::string_view routeCIDR);
Status enableIPv4Forwarding(const hostNetwork& host);
Status disableReversePathFiltering(const hostNetwork& host, std::string_view name);
Status ensureForwardingRules(const hostNetwork& host, std::string_view name);
Status ensureMasqueradeRules(const hostNetwork& host, std::string_view routeCIDR);
Status ensureMSSClampRule(const hostNetwork& host, std::string_view name);
// The interface of the default IPv4 route, "" when there is none. Error:
// "ip default route failed: <error>: <output>".
Result<std::string> defaultIPv4Interface(const hostNetwork& host);
Status ensureIPTablesRule(const hostNetwork& host, std::string_view table, std::string_view chain,
                          const std::vector<std::string>& rule);
bool iptablesRulePresent(const hostNetwork& host, std::string_view table, std::string_view chain,
                         const std::vector<std::string>& rule);
// "PROGRAM [ARGS...] failed: <error>: <output>" on a start failure or a
// non-zero exit.
Status runCommand(const hostNetwork& host, const std::string& program,
                  const std::vector<std::string>& args);
// The file's text without surrounding white space, or "open PATH: ...".
Result<std::string> readTrimmedFile(const std::string& path);
// The host checks of the gateway snapshot ("os", "interface", "route_cidr",
// "ipv4_forward", "rp_filter_<key>", the rule presences, "default_egress").
json::Object gatewayPlatformSnapshot(const hostNetwork& host, std::string_view interfaceName,
                                     std::string_view routeCIDR);

}  // namespace qim::vpnruntime
