/*
 * Opens a TUN interface and moves packets through its descriptor. Open configures the interface
 * and passes the descriptor to Adopt, which pairs it with an eventfd; Read waits on both, so Wake
 * can end a wait that has no timeout. Close releases both but neither signals nor waits for a Read
 * in progress, so wake the reader and let it return first.
 */
#include "internal/platform/tun/tun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/file.h"

namespace qim::platform::tun {

namespace {

// ErrBusy and ErrPacketRejected are attached so that callers can tell these cases from other
// failures without parsing the text.
Error systemError(int errnum) {
  std::string text = file::errno_text(errnum);
  switch (errnum) {
    case EBUSY:
      return Error(std::move(text), {ErrBusy});
    case EINVAL:
    case EMSGSIZE:
    case ENOBUFS:
    case ENOMEM:
      return Error(std::move(text), {ErrPacketRejected});
    default:
      return Error(std::move(text));
  }
}

}  // namespace

std::array<std::uint8_t, 40> InterfaceRequest(std::string_view name) {
  // Starts zeroed, so a short name is padded with zeros; a name longer than kIfNameSize is cut,
  // which keeps it out of the flags behind it.
  std::array<std::uint8_t, 40> req{};
  std::memcpy(req.data(), name.data(), std::min(name.size(), kIfNameSize));
  const std::uint16_t flags = kIffTun | kIffNoPI;
  std::memcpy(req.data() + kIfNameSize, &flags, sizeof flags);
  return req;
}

Result<std::unique_ptr<Device>> Device::Open(std::string_view name) {
  const int fd = ::open(std::string(kDevicePath).c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fail(wrap(fmt::format("open {}", kDevicePath), systemError(errno)));
  auto req = InterfaceRequest(name);
  if (::ioctl(fd, kTunSetIFF, req.data()) != 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(wrap(fmt::format("configure tun {}", name), systemError(err)));
  }
  return Adopt(fd, std::string(name));
}

// Takes ownership of fd at once: it is closed here on failure too, so the caller must not close it
// again.
Result<std::unique_ptr<Device>> Device::Adopt(int fd, std::string name) {
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(wrap("eventfd", systemError(err)));
  }
  return std::unique_ptr<Device>(new Device(fd, wake, std::move(name)));
}

Device::~Device() { (void)Close(); }

Result<std::size_t> Device::Read(std::span<std::uint8_t> buffer) {
  if (fd_ < 0) return fail(systemError(EBADF));
  pollfd fds[2] = {{.fd = fd_, .events = POLLIN, .revents = 0},
                   {.fd = wake_, .events = POLLIN, .revents = 0}};
  for (;;) {
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError(errno));
    }
    // Checked before the packet, so a wake wins even when data is waiting. The counter is never
    // read back, so later Reads return ErrWoken too.
    if (fds[1].revents != 0) return fail(ErrWoken);
    if (fds[0].revents & POLLNVAL) return fail(systemError(EBADF));
    // POLLERR and POLLHUP (the interface went away) surface through read.
    const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    // Nothing was read, so go back to waiting instead of reporting an error.
    if (errno == EINTR || errno == EAGAIN) continue;
    return fail(systemError(errno));
  }
}

Status Device::Write(std::span<const std::uint8_t> packet) {
  if (fd_ < 0) return fail(systemError(EBADF));
  for (;;) {
    const ssize_t n = ::write(fd_, packet.data(), packet.size());
    if (n >= 0) return ok();
    if (errno == EINTR) continue;
    return fail(systemError(errno));
  }
}

void Device::Wake() {
  // The counter only ever grows, so every poll sees it readable from now on.
  const std::uint64_t one = 1;
  if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
}

Status Device::Close() {
  if (fd_ < 0) return fail(systemError(EINVAL));
  ::close(fd_);
  ::close(wake_);
  // With -1 stored, a second Close returns EINVAL, Read and Write return EBADF, and Wake does
  // nothing.
  fd_ = -1;
  wake_ = -1;
  return ok();
}

}  // namespace qim::platform::tun
