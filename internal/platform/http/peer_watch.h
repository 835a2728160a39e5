// Internal to the http server: notices a client that goes away while its
// request's handler runs on the connection's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "internal/platform/context.h"

namespace qim::platform::http {

// One thread waiting on the sockets of requests in progress. A socket is
// watched from start() until stop(), or until its client sends more (a
// pipelined request, left in the socket for the connection to read). When
// the client closes its side or the connection breaks first, `gone` is set
// and `cancel` runs on the watch's thread. start() and stop() are one system
// call each and wake no thread, so a request that ends while its client
// stays costs no hand-off.
//
// Thread-safety: every operation may be called from any thread.
class PeerWatch {
 public:
  // Without descriptors or a thread to spare, nothing is watched: start()
  // returns 0 and unavailable() says why.
  PeerWatch();
  ~PeerWatch();
  PeerWatch(const PeerWatch&) = delete;
  PeerWatch& operator=(const PeerWatch&) = delete;

  // Watches `fd`, which must stay open, and `gone` alive, until stop().
  // Returns the watch's id; 0 when `fd` cannot be watched.
  uint64_t start(int fd, CancelFunc cancel, std::atomic<bool>& gone);
  // Ends watch `id` (0: none). Once it returns `gone` is left alone and `fd`
  // may be closed; a `cancel` already under way may still be finishing.
  void stop(uint64_t id);

  const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  struct Entry {
    int fd;
    CancelFunc cancel;
    std::atomic<bool>* gone;
  };
  void loop();
  void check(uint64_t id);

  int ep_ = -1;
  int wake_ = -1;  // eventfd: the thread's signal to end
  std::optional<std::string> unavailable_;
  std::mutex mu_;
  std::unordered_map<uint64_t, Entry> watched_;  // under mu_
  uint64_t next_id_ = 1;                         // under mu_
  std::thread thread_;
};

}  // namespace qim::platform::http
