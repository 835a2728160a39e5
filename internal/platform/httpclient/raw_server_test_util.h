// A scripted HTTP/1.1 server on a raw loopback socket, for client tests that
// check the exact bytes a request puts on the wire.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qim::platform::httpclient::testing {

struct RawRequest {
  std::string head;  // request line and headers, up to and including the blank line
  std::string body;  // de-chunked when chunked
  std::string line() const { return head.substr(0, head.find("\r\n")); }
  // Takes what lies between the first and the last space of the request line, so the query is
  // included: "GET /a?x=1 HTTP/1.1" gives "/a?x=1".
  std::string path() const {
    auto l = line();
    auto a = l.find(' ');
    auto b = l.rfind(' ');
    return l.substr(a + 1, b - a - 1);
  }
};

// Answers each request with the raw bytes `reply` returns; an empty reply
// closes the connection, a reply of "HOLD" keeps it open without answering
// until the server stops.
class RawServer {
 public:
  using Reply = std::function<std::string(const RawRequest&)>;

  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
  // accept thread starts last, once fd_ and port_ are set.
  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accept_ = std::thread([this] { accept_loop(); });
  }

  // The order matters. Shutting down the listening socket ends accept, and joining that thread
  // first means conns_ and workers_ can no longer grow. Shutting down the connections then wakes
  // workers blocked in recv.
  ~RawServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lk(mu_);
      for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    }
    // Taking mu_ between setting stopping_ and this call means a HOLD worker cannot miss the
    // wake-up. The joins below run without mu_, since workers need it in finish.
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<RawRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_++;
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    // Outlives a single request: bytes read past the end of one request are kept as the start of
    // the next on the same connection.
    std::string buf;
    char tmp[65536];
    auto fill = [&]() {
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    };
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos)
        if (!fill()) return finish(c);
      RawRequest req;
      req.head = buf.substr(0, end + 4);
      buf.erase(0, end + 4);
      std::string lower = req.head;
      // The lower-case copy serves the header search; req.head keeps the exact bytes for the
      // tests.
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:", and stoul skips the blank after it.
        size_t n = std::stoul(lower.substr(p + 17));
        while (buf.size() < n)
          if (!fill()) return finish(c);
        req.body = buf.substr(0, n);
        buf.erase(0, n);
      } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
        for (;;) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos)
            if (!fill()) return finish(c);
          size_t n = std::stoul(buf.substr(0, le), nullptr, 16);
          // A chunk is a hex size line, the data and a closing CRLF. For "4\r\nstre\r\n", le is 1
          // and n is 4, so 1 + 2 + 4 + 2 = 9 bytes are needed.
          while (buf.size() < le + 2 + n + 2)
            if (!fill()) return finish(c);
          req.body += buf.substr(le + 2, n);
          buf.erase(0, le + 2 + n + 2);
          if (n == 0) break;
        }
      }
      {
        std::lock_guard lk(mu_);
        // Recorded before the reply goes out, so a client that has its answer will find the
        // request in requests().
        requests_.push_back(req);
      }
      std::string out = reply_(req);
      if (out == "HOLD") {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stopping_.load(); });
        lk.unlock();
        return finish(c);
      }
      if (out.empty()) return finish(c);
      size_t off = 0;
      while (off < out.size()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
        // closed peer into an error return instead of a SIGPIPE that would kill the test.
        ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return finish(c);
        off += static_cast<size_t>(n);
      }
      if (out.find("\r\nConnection: close\r\n") != std::string::npos) return finish(c);
    }
  }

  void finish(int c) {
    std::lock_guard lk(mu_);
    ::shutdown(c, SHUT_RDWR);
    // Removed from conns_ before the close and under mu_, so the destructor cannot shut down a
    // descriptor number that has since been given to something else.
    std::erase(conns_, c);
    ::close(c);
  }

  Reply reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
  std::thread accept_;
};

// Content-Length is computed from body. Every line in extra_headers must bring its own CRLF, or it
// would run into the blank line that ends the head.
inline std::string reply(int status, const std::string& body,
                         const std::string& extra_headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" +
         body;
}

}  // namespace qim::platform::httpclient::testing
