// Internal to the http server: how a request's head is read and turned into
// a Request. The connection reads with these; the read-path fuzz harness and
// its unit test drive the same code over an in-memory stream.
#pragma once

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <optional>
#include <string>

#include "internal/platform/http/request.h"
#include "internal/platform/http/server.h"

namespace qim::platform::http {

// Beast's request parser, except that a header field longer than
// kMaxHeaderFieldBytes fails the read with header_limit (answered 431):
// Beast's own field storage throws std::length_error for it.
class RequestParser : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
 public:
  // The header and body limits of `opts`.
  explicit RequestParser(const ServerOptions& opts);

 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// Most bytes a connection's read buffer holds for `opts`: a request head at
// its limit with one read of the parser after it. A chunked body's size line
// (its extensions included) or trailer block must fit in it too, as the
// parser keeps such a line or block whole until its end arrives.
size_t read_buffer_limit(const ServerOptions& opts);

// A request head the server refuses, with the answer it gets.
struct BadRequest {
  int status = 400;    // or 501: a transfer coding it does not read
  std::string detail;  // after "400 Bad Request: "; empty for none
};

// Fills method, target, paths, query, protocol, host, headers and
// content_length from a parsed head; the refusal when the head is not a
// request the server serves.
std::optional<BadRequest> fill_request(const RequestParser::value_type& msg,
                                       Request& req);

// The reply to a refused request (Go's text); the connection then closes.
std::string bad_request_reply(int status, std::string_view detail = {});

}  // namespace qim::platform::http
