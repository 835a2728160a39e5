// One HTTP exchange on one pooled curl handle pair (internal to httpclient).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "internal/platform/context.h"
#include "internal/platform/httpclient/client.h"

typedef void CURL;
typedef void CURLM;
typedef void CURLSH;

namespace qim::platform::httpclient::detail {

// ASCII case-insensitive equality of header names.
bool iequals(std::string_view a, std::string_view b);

// A multi handle driving one easy handle; the multi's connection cache keeps
// the connections alive between the requests this slot runs.
struct Slot {
  explicit Slot(CURLSH* share);
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  CURLSH* share = nullptr;  // DNS and TLS sessions, common to every slot
};

struct Exchange {
  std::string method;
  std::string url;
  const Headers* headers = nullptr;
  const std::string* body = nullptr;  // null: no body
  const Request* source = nullptr;    // body_source, read_body, body_limit and callbacks
  bool stream_body = false;           // pull the body from source->body_source
  bool read_body = true;
  // Given the final status and headers: true ends the transfer at the headers
  // (a redirect that will be followed).
  std::function<bool(const Response&)> stop_at_headers;
  std::optional<Context::Clock::time_point> deadline;  // the client's time-out
  std::chrono::milliseconds connect_timeout{30000};
};

struct Outcome {
  Response response;
  bool got_headers = false;
  // Set when the exchange failed; with got_headers it belongs to the body.
  std::optional<Error> error;
};

// Runs the exchange, ending early when `ctx` is done.
Outcome run_exchange(Slot& slot, const Context& ctx, const Exchange& ex);

}  // namespace qim::platform::httpclient::detail
