// The handler's side of a reply (Go's http.ResponseWriter), the standard
// replies (error, not found, redirect) and a recorder for handler tests.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/platform/error.h"
#include "internal/platform/http/headers.h"
#include "internal/platform/http/request.h"

namespace qim::platform::http {

extern const Error
    ErrBodyNotAllowed;  // "http: request method or response status code does not allow body"
extern const Error ErrContentLength;  // "http: wrote more than the declared Content-Length"
extern const Error ErrHijacked;       // "http: connection has been hijacked"
extern const Error ErrAborted;        // "http: reply aborted"

class Hijacker;

// Used from the handler's thread only.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The reply's headers; changes after the status is written have no effect.
  virtual Headers& header() = 0;
  // Sets the status; only the first call counts.
  virtual void write_header(int status) = 0;
  // Appends to the body (status 200 when none was written). Writes are
  // buffered; the server chooses Content-Length when the handler's whole
  // body fits its buffer, else chunked encoding. A server connection hands a
  // full buffer to the socket, which sends it on while the handler goes on,
  // so a failed send may be reported by the next write or flush.
  virtual Status write(std::string_view data) = 0;
  // Sends the status, headers and buffered body now (streaming replies).
  virtual Status flush() = 0;
  // Ends the reply unfinished (Go's panic(http.ErrAbortHandler), without the
  // panic): what was sent stays, the body is never completed and the
  // connection is closed, so the client sees the reply cut short instead of
  // a whole one. Later writes fail. A writer without a connection ignores it.
  virtual void abort() {}
  // The connection take-over of a server connection, nullptr elsewhere.
  virtual Hijacker* hijacker() { return nullptr; }
};

// Go's http.Error: body `message` + "\n", "Content-Type: text/plain;
// charset=utf-8", "X-Content-Type-Options: nosniff", no Content-Length.
void error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void not_found(ResponseWriter& w, const Request& r);
// Go's http.Redirect to `url` (absolute path or absolute URL) with `status`.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int status);
// The reason phrase ("Not Found"); "" for unknown codes.
std::string_view status_text(int status);

// Records a reply in memory (Go's httptest.ResponseRecorder).
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& header() override { return wrote_ ? snapshot_ : headers_; }
  void write_header(int status) override;
  Status write(std::string_view data) override;
  Status flush() override;
  void abort() override { aborted_ = true; }

  int status() const { return wrote_ ? status_ : 200; }
  // The headers as they were when the status was written.
  const Headers& result_headers() const { return wrote_ ? sent_ : headers_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }
  bool aborted() const { return aborted_; }

 private:
  Headers headers_, sent_, snapshot_;
  int status_ = 200;
  bool wrote_ = false;
  bool flushed_ = false;
  bool aborted_ = false;
  std::string body_;
};

}  // namespace qim::platform::http
