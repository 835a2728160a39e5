// Linux TUN devices: open one by name (TUNSETIFF on "/dev/net/tun", TUN mode
// without packet information, so each read returns one IP packet and each
// write takes one), read and write packets, and end a blocked read from
// another thread.
//
//   auto dev = tun::Device::Open("qimvpn0");
//   Result<std::size_t> n = (*dev)->Read(buffer);   // blocks for the next packet
//   (*dev)->Wake();                                  // from any thread: the read ends with
//   ErrWoken
//
// A read waits on the device and on a wake-up descriptor together, so the
// owner of a device can end its reader without closing the descriptor under
// it (a descriptor closed in another thread's read may be reused at once).
//
// Thread-safety: one reader and one writer may work at once; Wake may be
// called from any thread while the device is open; Close only after reader
// and writer have returned and no Wake can come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/error.h"

namespace qim::platform::tun {

inline constexpr unsigned long kTunSetIFF = 0x400454CA;
inline constexpr std::uint16_t kIffTun = 0x0001;
inline constexpr std::uint16_t kIffNoPI = 0x1000;
inline constexpr std::size_t kIfNameSize = 16;
inline constexpr std::string_view kDevicePath = "/dev/net/tun";

// A read ended by Wake (or a read after it).
inline const Error ErrWoken = Error::sentinel("tun device read woken");
// TUNSETIFF refused because another descriptor holds the name.
inline const Error ErrBusy = Error::sentinel("device or resource busy");
// A write the kernel refused for this packet alone (EINVAL, EMSGSIZE,
// ENOBUFS, ENOMEM): the device itself still works.
inline const Error ErrPacketRejected = Error::sentinel("packet rejected by the device");

// The kernel's 40-byte interface request: the name cut at kIfNameSize bytes
// (so a name of 16 bytes or more loses its NUL), then the flags
// kIffTun | kIffNoPI in the machine's byte order, the rest zero.
std::array<std::uint8_t, 40> InterfaceRequest(std::string_view name);

class Device {
 public:
  // Opens "/dev/net/tun" and binds it to `name`. Errors: "open /dev/net/tun:
  // <system error>", "configure tun <name>: <system error>" (wrapping ErrBusy
  // for EBUSY). The descriptor is blocking.
  static Result<std::unique_ptr<Device>> Open(std::string_view name);
  // Adopts `fd`, a descriptor of packets (a TUN file, or a datagram socket
  // in tests); it is closed by Close or the destructor.
  static Result<std::unique_ptr<Device>> Adopt(int fd, std::string name);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // One packet into `buffer`; a packet longer than the buffer is cut.
  // Errors: ErrWoken after Wake; the system error of the read.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  // One packet. Errors: the system error text, wrapping ErrPacketRejected
  // for the per-packet refusals (see there).
  Status Write(std::span<const std::uint8_t> packet);
  // Ends every read in progress and every later one with ErrWoken.
  void Wake();
  // Closes the descriptors; a second Close reports "invalid argument".
  Status Close();

  const std::string& name() const { return name_; }
  int fd() const { return fd_; }

 private:
  Device(int fd, int wake, std::string name) : fd_(fd), wake_(wake), name_(std::move(name)) {}
  int fd_;
  int wake_;
  std::string name_;
};

}  // namespace qim::platform::tun
