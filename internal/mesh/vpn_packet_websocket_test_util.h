// A Beast WebSocket client for the node's VPN packet WebSocket routes, and a
// thread count of this process, for tests and the load test.
#pragma once

#include <dirent.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/mesh/vpn_packet_http.h"
#include "internal/meshproto/vpn_packet.h"

namespace qim::mesh::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

// One client connection; blocking operations on its own I/O context.
// Control frames the server sends are collected.
class WsClient {
 public:
  // `source`, when given, is the local address the client connects from.
  WsClient(const std::string& addr, const std::string& target,
           std::vector<std::pair<std::string, std::string>> headers = {},
           const std::string& source = "")
      : ws_(ioc_) {
    const auto colon = addr.rfind(':');
    tcp::endpoint ep(asio::ip::make_address(addr.substr(0, colon)),
                     static_cast<unsigned short>(std::stoi(addr.substr(colon + 1))));
    if (!source.empty()) {
      ws_.next_layer().open(ep.protocol());
      ws_.next_layer().bind(tcp::endpoint(asio::ip::make_address(source), 0));
    }
    ws_.next_layer().connect(ep);
    ws_.set_option(bws::stream_base::decorator([headers](bws::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.handshake(response_, addr, target, ec_);
    ws_.binary(true);
    ws_.control_callback([this](bws::frame_type kind, beast::string_view payload) {
      std::lock_guard lk(mu_);
      if (kind == bws::frame_type::ping) pings_.emplace_back(payload);
    });
  }
  bool ok() const { return !ec_; }
  std::string handshake_error() const { return ec_.message(); }
  int status() const { return static_cast<int>(response_.result_int()); }

  beast::error_code send(std::string_view data, bool binary = true) {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(asio::buffer(data.data(), data.size()), ec);
    return ec;
  }
  // The next data message, or the error that ended the connection. Gives up
  // after `wait` (the socket is then closed).
  std::optional<std::string> read(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    beast::flat_buffer b;
    bool done = false;
    beast::error_code ec;
    ws_.async_read(b, [&](beast::error_code e, std::size_t) {
      ec = e;
      done = true;
    });
    ioc_.restart();
    ioc_.run_for(wait);
    if (!done) {
      ws_.next_layer().close();
      ioc_.restart();
      ioc_.run();
      last_error_ = "timeout";
      return std::nullopt;
    }
    if (ec) {
      last_error_ = ec.message();
      return std::nullopt;
    }
    return beast::buffers_to_string(b.data());
  }
  // True when the server ends the connection within `wait`.
  bool ended_within(std::chrono::milliseconds wait) {
    while (true) {
      auto start = std::chrono::steady_clock::now();
      auto m = read(wait);
      if (!m) return last_error_ != "timeout";
      wait -= std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (wait.count() <= 0) return false;
    }
  }
  // Drops the connection with a reset.
  void reset() {
    ws_.next_layer().set_option(asio::socket_base::linger(true, 0));
    ws_.next_layer().close();
  }
  std::vector<std::string> pings() const {
    std::lock_guard lk(mu_);
    return pings_;
  }
  const std::string& last_error() const { return last_error_; }
  // The code of the server's close frame, once a read ended with it.
  int close_code() const { return static_cast<int>(ws_.reason().code); }

 private:
  asio::io_context ioc_;
  bws::stream<tcp::socket> ws_;
  bws::response_type response_;
  beast::error_code ec_;
  std::string last_error_;
  mutable std::mutex mu_;
  std::vector<std::string> pings_;
};

inline std::string batchOf(const std::vector<VPNPacket>& packets) {
  return encodeVPNIngressPacketBatch(packets);
}

// Threads of this process now.
inline std::size_t processThreads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}

}  // namespace qim::mesh::testing
