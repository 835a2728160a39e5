/*
 * Checks routing, registration errors, the path and query helpers, and the plain-text error reply,
 * all in process. The routing test registers handlers that write their own pattern, so a response
 * body shows which one was chosen; requests come from Request::make() and replies land in a
 * ResponseRecorder, with no socket involved.
 */
#include "internal/platform/http/mux.h"

#include <gtest/gtest.h>

#include "internal/platform/http/url.h"

namespace qim::platform::http {
namespace {

struct Case {
  std::string method;
  std::string target;
  int status;
  std::string body_or_location;  // handler name, or Location for 301
};

TEST(ServeMux, MatchesAsGoServeMux) {
  ServeMux mux;
  auto named = [](std::string name) {
    return handler_func([name](ResponseWriter& w, Request&) { (void)w.write(name); });
  };
  // "/api/v1" and "/downloads" are registered with and without the slash, which must suppress the
  // slash redirect; "/api/v1/clusters/" and "/a/b/" have the slashed form alone, which must cause
  // it.
  for (const char* p : {"/mesh/v1/health", "/api/v1/clusters/", "/api/v1/", "/api/v1",
                        "/downloads/", "/downloads", "/a/b/"})
    ASSERT_TRUE(mux.handle(p, named(p)));

  // A slash is added by redirect but not removed, hence the 404 for "/mesh/v1/health/". The
  // "a%2Fb" row is a plain 200 because its path decodes to "a/b", which cleaning leaves alone. A
  // clean-path redirect does not need a match: "/api/x" and "/etc" reach no handler of their own
  // kind, yet the first answer is 301.
  const std::vector<Case> cases = {
      {"GET", "/mesh/v1/health", 200, "/mesh/v1/health"},
      {"GET", "/mesh/v1/health/", 404, "404 page not found\n"},
      {"GET", "/api/v1/clusters/c1/nodes", 200, "/api/v1/clusters/"},  // longest wins
      {"GET", "/api/v1/node-agents/enroll", 200, "/api/v1/"},
      {"POST", "/api/v1", 200, "/api/v1"},  // exact beats the slash redirect
      {"GET", "/api/v1/clusters", 301, "/api/v1/clusters/"},
      {"GET", "/api/v1/clusters?x=1&y=2", 301, "/api/v1/clusters/?x=1&y=2"},
      {"GET", "/a/b", 301, "/a/b/"},
      {"GET", "/downloads/agent.tar", 200, "/downloads/"},
      {"GET", "/downloads", 200, "/downloads"},
      {"GET", "/api/v1/../x", 301, "/api/x"},
      {"GET", "/api/v1/clusters/../../../etc", 301, "/etc"},
      {"GET", "/api//v1/clusters/c", 301, "/api/v1/clusters/c"},
      {"GET", "/api/v1/./clusters/?q=1", 301, "/api/v1/clusters/?q=1"},
      {"POST", "/api/./v1", 301, "/api/v1"},
      {"GET", "/api/v1/clusters/a%2Fb", 200, "/api/v1/clusters/"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    auto req = Request::make(c.method, c.target);
    ASSERT_TRUE(req) << c.target;
    ResponseRecorder w;
    mux.serve_http(w, *req);
    EXPECT_EQ(w.status(), c.status) << c.target;
    if (c.status == 301) {
      EXPECT_EQ(w.result_headers().get("Location"), c.body_or_location) << c.target;
      // The HTML link is expected for GET; a redirected POST has an empty body.
      if (c.method == "GET") {
        std::string href = c.body_or_location;
        // The link escapes "&" where the Location does not. Searching from p + 1 steps past the
        // "&" of the "&amp;" just written; from p the loop would find it again and never end.
        for (size_t p = href.find('&'); p != std::string::npos; p = href.find('&', p + 1))
          href.replace(p, 1, "&amp;");
        EXPECT_EQ(w.body(), "<a href=\"" + href + "\">Moved Permanently</a>.\n\n") << c.target;
      } else {
        EXPECT_EQ(w.body(), "") << c.target;
      }
    } else {
      EXPECT_EQ(w.body(), c.body_or_location) << c.target;
    }
    if (c.status == 404) {
      EXPECT_EQ(w.result_headers().get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.result_headers().get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServeMux, RegistrationErrors) {
  ServeMux mux;
  auto h = not_found_handler();
  EXPECT_TRUE(mux.handle("/x", h));
  EXPECT_EQ(mux.handle("/x", h).error().message(), "http: multiple registrations for /x");
  EXPECT_FALSE(mux.handle("", h));
  EXPECT_FALSE(mux.handle("x", h));
  EXPECT_FALSE(mux.handle("/y", nullptr));
}

TEST(URL, CleanAndQuery) {
  EXPECT_EQ(clean_path(""), "/");
  EXPECT_EQ(clean_path("a/b"), "/a/b");
  EXPECT_EQ(clean_path("/a/b/../c/"), "/a/c/");
  EXPECT_EQ(clean_path("/../.."), "/");
  EXPECT_EQ(clean_path("//x//"), "/x/");
  // A relative path keeps a ".." that has nothing left to cancel, whereas clean_path() roots the
  // path and drops it, as in "/../.." above.
  EXPECT_EQ(clean("a/../../b"), "../b");
  EXPECT_EQ(query_value("timeout_ms=25&batch=true&batch=false", "batch"), "true");
  EXPECT_EQ(query_value("a=%20b+c", "a"), " b c");
  // A pair with a broken escape is skipped, so the later "a" supplies the value.
  EXPECT_EQ(query_value("a=%zz&a=2", "a"), "2");
  EXPECT_FALSE(query_value("b=1", "a"));
  EXPECT_FALSE(unescape_path("/a%2"));
  EXPECT_EQ(escape_path("/a b/ü"), "/a%20b/%C3%BC");
}

TEST(Response, ErrorReplyIsGoForm) {
  ResponseRecorder w;
  // A length set for some other body must not survive into the error reply, whose body is
  // different.
  w.header().set("Content-Length", "99");
  error(w, "invalid vpn packet payload", 400);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "invalid vpn packet payload\n");
  EXPECT_FALSE(w.result_headers().has("Content-Length"));
  EXPECT_EQ(w.result_headers().get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.result_headers().get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace qim::platform::http
