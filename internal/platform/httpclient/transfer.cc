/*
 * Runs one HTTP exchange on a curl easy handle driven by its own multi handle, without following
 * redirects. run_exchange sets the options, then loops between letting curl work and waiting,
 * while curl's callbacks fill a State on its stack with the response and the reason for any early
 * end. Afterwards that state, the context and curl's result code together decide whether the
 * outcome is a success or which error it carries. A slot serves one exchange at a time, and what
 * the Exchange points to must stay alive until the call returns.
 */
#include "internal/platform/httpclient/transfer.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qim::platform::httpclient::detail {

// Either init call may return null; run_exchange checks for that before it uses the slot.
Slot::Slot(CURLSH* s) : multi(curl_multi_init()), easy(curl_easy_init()), share(s) {}

Slot::~Slot() {
  if (easy) curl_easy_cleanup(easy);
  if (multi) curl_multi_cleanup(multi);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because tolower is undefined for negative char values.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Per-exchange state seen by curl's callbacks.
struct State {
  // Borrowed, as the callbacks run inside run_exchange.
  const Exchange* ex = nullptr;
  Response response;
  bool in_final = false;     // reading the headers of a non-1xx reply
  bool got_headers = false;  // the final header block is complete
  // Lets run_exchange tell a deliberate stop from a real CURLE_WRITE_ERROR, since curl reports
  // both with the same code.
  bool stopped = false;      // we ended the transfer on purpose
  bool undrained = false;    // body bytes went to on_body since the last on_body_drained
  std::optional<Error> source_error;
};

// curl calls this with one complete header line at a time. Returning len continues the transfer;
// returning 0 for a line aborts it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (st->got_headers) return len;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) block may come before the final one.
    Response& r = st->response;
    // Drops what an earlier block left behind, so the final reply does not inherit its headers.
    r.headers.clear();
    auto sp = line.find(' ');
    r.proto = std::string(line.substr(0, sp));
    r.status = 0;
    if (sp != std::string_view::npos) {
      // "HTTP/1.1 204 No Content" leaves "204" here. The loop stops at the first non-digit, so a
      // malformed code cannot produce a strange number.
      auto code = trim(line.substr(sp + 1)).substr(0, 3);
      for (char c : code) {
        if (c < '0' || c > '9') break;
        r.status = r.status * 10 + (c - '0');
      }
    }
    st->in_final = r.status >= 200;
    return len;
  }
  if (trim(line).empty()) {
    if (!st->in_final) return len;
    st->got_headers = true;
    const Exchange& ex = *st->ex;
    const Response& r = st->response;
    // Nothing follows these headers: finishing normally keeps the connection.
    auto length = find_header(r.headers, "Content-Length");
    bool empty =
        ex.method == "HEAD" || r.status == 204 || r.status == 304 || (length && *length == "0");
    // An abort costs the connection, so it is used just when a body may still follow.
    bool stop = !ex.read_body && !empty;
    // Both callbacks see the complete headers. Once a stop is decided, the later ones are skipped,
    // so on_response is not told of a reply that stop_at_headers ended.
    if (!stop && ex.stop_at_headers && ex.stop_at_headers(st->response)) stop = true;
    if (!stop && ex.source && ex.source->on_response && !ex.source->on_response(st->response))
      stop = true;
    if (stop) {
      st->stopped = true;
      return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    return len;
  }
  if (!st->in_final) return len;
  auto& headers = st->response.headers;
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // Obsolete line folding continues the previous value.
    auto more = trim(line);
    if (!more.empty()) {
      headers.back().value += ' ';
      headers.back().value += more;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  // Splits at the first colon, so colons inside the value, as in a URL, are kept.
  headers.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  size_t len = size * n;
  const Request* src = st->ex->source;
  if (src && src->on_body) {
    st->undrained = true;
    if (!src->on_body(std::string_view(data, len))) {
      st->stopped = true;
      return 0;
    }
    return len;
  }
  std::string& body = st->response.body;
  if (src && src->body_limit) {
    // The inner min keeps the unsigned subtraction from wrapping. With a limit of 1000 and 900
    // bytes held, room is 100: a chunk of 300 is cut to 100 and ends the transfer, while a chunk
    // of exactly 100 fits and is not marked as truncated.
    size_t room = *src->body_limit - std::min(*src->body_limit, body.size());
    if (len > room) {
      body.append(data, room);
      st->response.body_truncated = true;
      st->stopped = true;
      return 0;
    }
  }
  body.append(data, len);
  return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<State*>(user);
  auto got = st->ex->source->body_source(std::span<char>(buf, size * n));
  if (!got) {
    // curl would report just an aborted callback, so the source's own error is kept for the
    // outcome.
    st->source_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  return std::min(*got, size * n);
}

// Headers for curl: the caller's, and blanks that remove curl's own.
curl_slist* build_headers(const Headers& headers, bool has_body) {
  curl_slist* list = nullptr;
  auto add = [&](const std::string& s) { list = curl_slist_append(list, s.c_str()); };
  bool accept = false, expect = false, ctype = false;
  for (const auto& h : headers) {
    accept |= iequals(h.name, "Accept");
    expect |= iequals(h.name, "Expect");
    ctype |= iequals(h.name, "Content-Type");
    // "Name;" is curl's form for a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!accept) add("Accept:");
  if (!expect) add("Expect:");
  // For a POST curl would otherwise announce a form-encoded body the caller never mentioned.
  if (!ctype && has_body) add("Content-Type:");
  return list;
}

// Makes curl's messages fit after a prefix: "Could not connect" becomes "could not connect", but
// "SSL error" stays, because its second letter is a capital too.
std::string lower_first(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

Outcome run_exchange(Slot& slot, const Context& ctx, const Exchange& ex) {
  Outcome out;
  if (!slot.easy || !slot.multi) {
    out.error = Error("curl handle unavailable");
    return out;
  }
  CURL* h = slot.easy;
  // Clears the options of the previous exchange, including pointers to its State and error buffer,
  // which no longer exist.
  curl_easy_reset(h);  // also drops the share, set again below
  if (slot.share) curl_easy_setopt(h, CURLOPT_SHARE, slot.share);
  State st;
  st.ex = &ex;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, ex.url.c_str());
  // Keeps curl from using signals for time-outs, which is needed when several threads run
  // transfers.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ex.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  if (ex.source && ex.source->receive_buffer_bytes > 0)
    curl_easy_setopt(
        h, CURLOPT_BUFFERSIZE,
        static_cast<long>(std::min<size_t>(ex.source->receive_buffer_bytes, 10 << 20)));
  if (ex.deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*ex.deadline - Context::Clock::now());
    // curl takes 0 as no time-out at all, so a deadline that has passed or is under a millisecond
    // away becomes 1 ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }

  const std::string& m = ex.method;
  bool streaming = ex.stream_body;
  bool has_body = streaming || ex.body != nullptr;
  if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (streaming) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(ex.source->body_source_length));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (ex.body) {
    // curl does not copy this buffer, so the body must stay unchanged until the transfer ends. For
    // methods other than POST, CUSTOMREQUEST replaces just the method word.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, ex.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(ex.body->size()));
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  curl_slist* hdrs = build_headers(*ex.headers, has_body);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);

  CURLcode result = CURLE_OK;
  bool finished = false;
  curl_multi_add_handle(slot.multi, h);
  {
    CURLM* multi = slot.multi;
    // curl_multi_wakeup may be called from another thread, so a cancel interrupts the poll below
    // at once instead of after up to a second. The enclosing block ends the life of wake before
    // the handle is removed.
    auto wake = ctx.on_done([multi] { curl_multi_wakeup(multi); });
    while (!ctx.done()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(slot.multi, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      // Checked before the drain call, so bytes that arrive in the finishing round get no
      // on_body_drained; a consumer must collect the remainder itself.
      if (finished) break;
      // After a perform round the bytes curl had ready have gone to on_body, and the next step
      // would be to wait. This is the moment to let the consumer process them.
      if (st.undrained && ex.source && ex.source->on_body_drained) {
        st.undrained = false;
        if (!ex.source->on_body_drained()) {
          st.stopped = true;
          result = CURLE_WRITE_ERROR;
          finished = true;
          break;
        }
      }
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        finished = true;
        break;
      }
      // Waits for socket activity, curl's own timers, or a wake-up from `wake`.
      curl_multi_poll(slot.multi, nullptr, 0, 1000, nullptr);
    }
  }
  // The handle leaves the multi before the header list is freed, because curl uses the list
  // without copying it.
  curl_multi_remove_handle(slot.multi, h);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hdrs);

  out.got_headers = st.got_headers;
  out.response = std::move(st.response);
  if (!finished) {
    // The loop ended without a result, which happens just when the context is done, so its error
    // is the cause.
    out.error = *ctx.err();
    return out;
  }
  if (result == CURLE_OK || (st.stopped && result == CURLE_WRITE_ERROR)) return out;
  if (ctx.done()) {
    out.error = *ctx.err();
  } else if (result == CURLE_OPERATION_TIMEDOUT && ex.deadline &&
             Context::Clock::now() >= *ex.deadline - std::chrono::milliseconds(5)) {
    // The 5 ms allowance covers the rounding down to whole milliseconds, which lets curl fire
    // slightly early. A connect time-out has the same curl code but, well before the deadline,
    // falls through to the general text.
    out.error = ErrTimeout;
  } else if (st.source_error) {
    out.error = *st.source_error;
  } else if (result == CURLE_PARTIAL_FILE && st.got_headers) {
    out.error = Error("unexpected EOF");
  } else {
    // errbuf holds the detailed message if curl wrote one; otherwise the generic text for the code
    // is used.
    out.error = Error(lower_first(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(result)));
  }
  return out;
}

}  // namespace qim::platform::httpclient::detail
