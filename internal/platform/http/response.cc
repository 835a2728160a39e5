/*
 * Builds the plain-text error and redirect replies on top of any ResponseWriter, wraps a function
 * as a Handler, and keeps a reply in memory for tests. The reply helpers follow one order: headers
 * first, then the status, then the body, because header changes after write_header have no effect.
 * In the recorder, write and flush both go through write_header, so the first of the three calls
 * fixes the status and freezes the headers.
 */
#include "internal/platform/http/response.h"

#include "internal/platform/http/handler.h"
#include "internal/platform/http/url.h"

namespace qim::platform::http {

const Error ErrBodyNotAllowed =
    Error::sentinel("http: request method or response status code does not allow body");
const Error ErrContentLength = Error::sentinel("http: wrote more than the declared Content-Length");
const Error ErrHijacked = Error::sentinel("http: connection has been hijacked");
const Error ErrAborted = Error::sentinel("http: reply aborted");

void error(ResponseWriter& w, std::string_view message, int status) {
  Headers& h = w.header();
  // A length set earlier by the handler belongs to the body it meant to send, not to this message.
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.write_header(status);
  std::string body(message);
  body += '\n';
  (void)w.write(body);
}

void not_found(ResponseWriter& w, const Request&) { error(w, "404 page not found", 404); }

namespace {

// One pass over the input, so the "&" of an entity just added is not escaped again: "a&<" becomes
// "a&amp;&lt;".
std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void redirect(ResponseWriter& w, const Request& r, std::string_view url_in, int status) {
  std::string url(url_in);
  bool has_scheme = url.find("://") != std::string::npos && url.find("://") < url.find('/');
  if (!has_scheme && !url.starts_with("//")) {
    // Relative to the request's path, then cleaned, as Go does.
    if (url.empty() || url[0] != '/') {
      std::string old = r.path.empty() ? "/" : r.path;
      auto slash = old.rfind('/');
      // With path "/a/b" and url "c" the part up to the last slash is "/a/", giving "/a/c". A path
      // without a slash gives npos + 1 = 0, so nothing is put in front.
      url = old.substr(0, slash + 1) + url;
    }
    // The query is taken off before clean() and put back after it, so dots and slashes inside it
    // are not treated as path segments.
    std::string query;
    if (auto q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    bool trailing = url.ends_with('/');
    url = clean(url);
    if (trailing && !url.ends_with('/')) url += '/';
    url += query;
  }
  Headers& h = w.header();
  // Has to be read before this function sets its own Content-Type below. A handler that already
  // chose a type gets only the Location and the status, without the HTML link.
  bool had_ct = h.has("Content-Type");
  h.set("Location", url);
  if (!had_ct && (r.method == "GET" || r.method == "HEAD"))
    h.set("Content-Type", "text/html; charset=utf-8");
  w.write_header(status);
  // HEAD gets the Content-Type that GET would get but no body; other methods get neither.
  if (!had_ct && r.method == "GET") {
    (void)w.write("<a href=\"" + html_escape(url) + "\">" + std::string(status_text(status)) +
                  "</a>.\n\n");
  }
}

std::string_view status_text(int s) {
  switch (s) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 426:
      return "Upgrade Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

void ResponseRecorder::write_header(int status) {
  if (wrote_) return;
  wrote_ = true;
  status_ = status;
  // Two copies are needed: header() hands out snapshot_ from now on, so late changes by the
  // handler land there, while result_headers() keeps reading the untouched sent_.
  sent_ = headers_;
  snapshot_ = headers_;
}

Status ResponseRecorder::write(std::string_view data) {
  write_header(200);
  body_.append(data);
  return ok();
}

Status ResponseRecorder::flush() {
  write_header(200);
  flushed_ = true;
  return ok();
}

namespace {

class FuncHandler : public Handler {
 public:
  explicit FuncHandler(HandlerFn fn) : fn_(std::move(fn)) {}
  void serve_http(ResponseWriter& w, Request& r) override { fn_(w, r); }

 private:
  HandlerFn fn_;
};

}  // namespace

HandlerPtr handler_func(HandlerFn fn) { return std::make_shared<FuncHandler>(std::move(fn)); }

HandlerPtr not_found_handler() {
  // Built on the first call and shared by later ones; the initialisation of a function-local
  // static is thread-safe.
  static HandlerPtr h = handler_func([](ResponseWriter& w, Request& r) { not_found(w, r); });
  return h;
}

}  // namespace qim::platform::http
