// The server's request read path over an in-memory stream, shared by the
// AFL++ harness and the randomised unit test: the connection's parser reads
// requests one after another as on a keep-alive connection, each head becomes
// a Request or a refusal as in the server, and each body is read through the
// parser's buffer body in small pieces.
//
// What must hold for any bytes: nothing throws (a throw on the server's I/O
// thread would end the process); no header field the parser keeps is longer
// than kMaxHeaderFieldBytes; no body yields more than the body limit; a
// refused head is answered 400, 431 or 501 (a transfer coding).
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <string>
#include <string_view>

#include "internal/platform/http/request_reader.h"

namespace qim::fuzz {

// Gives `data` in pieces of at most `step` bytes, then end of stream.
class MemoryReadStream {
 public:
  MemoryReadStream(std::string_view data, size_t step) : data_(data), step_(step) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    if (data_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    size_t n = std::min(data_.size(), step_);
    n = boost::asio::buffer_copy(buffers, boost::asio::buffer(data_.data(), n));
    data_.remove_prefix(n);
    return n;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view data_;
  size_t step_;
};

// Empty when the properties hold for `in` read with `opts`' limits in pieces
// of `step` bytes, else the one that broke.
inline std::string httpRequestReadFault(std::string_view in,
                                        const platform::http::ServerOptions& opts, size_t step) {
  namespace http = platform::http;
  namespace bhttp = boost::beast::http;
  try {
    MemoryReadStream stream(in, step);
    boost::beast::flat_buffer buf(http::read_buffer_limit(opts));
    for (int i = 0; i < 16; ++i) {  // requests on one connection
      http::RequestParser p(opts);
      boost::system::error_code ec;
      bhttp::read_header(stream, buf, p, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      bool over_limit = ec == bhttp::error::body_limit;
      if (over_limit) ec = {};
      if (ec) {
        if (ec == bhttp::error::header_limit &&
            !http::bad_request_reply(431).starts_with("HTTP/1.1 431 "))
          return "header limit not answered 431";
        return {};  // the server answers or just closes
      }
      for (const auto& f : p.get())
        if (f.name_string().size() > http::kMaxHeaderFieldBytes ||
            f.value().size() > http::kMaxHeaderFieldBytes)
          return "a field over the limit was kept";
      http::Request req;
      if (auto bad = http::fill_request(p.get(), req)) {
        if (bad->status != 400 && bad->status != 501)
          return "a refused head not answered 400 or 501";
        return {};
      }
      if (req.method.empty()) return "a request without a method";
      if (over_limit) return {};  // the handler's first read fails; the connection closes
      uint64_t total = 0;
      char out[333];
      while (!p.is_done()) {
        auto& body = p.get().body();
        body.data = out;
        body.size = sizeof out;
        body.more = true;
        bhttp::read_some(stream, buf, p, ec);
        if (ec == bhttp::error::need_buffer) ec = {};
        total += sizeof out - p.get().body().size;
        if (opts.max_body_bytes && total > opts.max_body_bytes) return "a body past its limit";
        if (ec) return {};
      }
      if (p.need_eof()) return {};
    }
    return {};
  } catch (const std::exception& e) {
    return std::string("exception: ") + e.what();
  } catch (...) {
    return "exception";
  }
}

}  // namespace qim::fuzz
