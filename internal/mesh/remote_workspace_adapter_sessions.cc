// The adapter-session API: the router, its four GET handlers, control, and
// the mailbox long poll.
#include "internal/mesh/remote_workspace_adapter_sessions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "internal/mesh/server.h"
#include "internal/meshproto/record_fields.h"
#include "internal/platform/strings.h"
#include "internal/workspace/remote_workspace_probe_sink.h"

namespace qim::mesh {

namespace http = platform::http;
using namespace std::chrono_literals;

namespace {

// The list route is also answered without the closing slash. RemoteWorkspaceAdapterSessionsPath
// ends in "/", so the router compares a GET path with both spellings.
constexpr std::string_view kRoot = "/mesh/v1/remote-workspace/adapter-sessions";
// Cap on the control body in bytes. Reading stops here, so a JSON object that has not closed by
// byte 16384 fails to parse and gets a 400.
constexpr std::size_t kMaxSessionControlBodyBytes = 16384;
// Longest pause between two mailbox reads of a long poll. The last pause is shorter when less than
// this is left of the wait.
constexpr auto kPollStep = 25ms;

template <class T>
void writeJSON(http::ResponseWriter& w, const T& v) {
  // The document is built in full before any header is set, so a marshalling failure can still be
  // answered with a clean 500.
  auto body = json::marshal(v);
  if (!body) return http::error(w, body.error().message(), 500);
  // The line feed goes in before the size is taken, so that Content-Length counts it.
  body->push_back('\n');
  // A known length lets the reply go out whole rather than in chunks.
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Length", std::to_string(body->size()));
  w.write_header(200);
  (void)w.write(*body);
}

void badRequest(http::ResponseWriter& w, std::string_view text) { http::error(w, text, 400); }
void unavailable(http::ResponseWriter& w, std::string_view text) { http::error(w, text, 503); }

// A sink offers its abilities as separate interfaces, and this finds one by dynamic_cast. The
// result is null when the sink lacks the interface or there is no sink, and callers turn that into
// a 503 or skip the step. The pointer is borrowed: the Server keeps the ownership.
template <class Ext>
Ext* extension(const Server& s) {
  return dynamic_cast<Ext*>(s.RemoteWorkspaceFrameSink.get());
}

// A query value, trimmed; nullopt when absent or blank.
std::optional<std::string> trimmedParam(const http::Request& r, std::string_view key) {
  auto v = r.query(key);
  if (!v) return std::nullopt;
  std::string t(strings::TrimSpace(*v));
  // Blank counts as absent, so "limit=%20" takes the default instead of failing as a bad number.
  if (t.empty()) return std::nullopt;
  return t;
}

// A whole number as strconv.ParseInt reads it (optional sign, decimal).
std::optional<std::int64_t> parseWhole(std::string_view s) {
  // from_chars reads a leading '-' but no '+', so one '+' is taken off first: "+5" gives 5. A
  // second '+' is refused on the next line.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both checks are needed. "12x" parses as 12 without an error but leaves p short of the end, and
  // 9223372036854775808 does not fit in 64 bits and sets ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "limit"-style parameters: default when absent, else a whole number >= min.
std::optional<std::int64_t> numberParam(const http::Request& r, std::string_view key,
                                        std::int64_t fallback, std::int64_t min) {
  // The result has two meanings to keep apart: an absent parameter gives the fallback, while
  // nullopt means the caller must answer 400. With min 1, "limit=0" and "limit=x" both give
  // nullopt.
  auto raw = trimmedParam(r, key);
  if (!raw) return fallback;
  auto v = parseWhole(*raw);
  if (!v || *v < min) return std::nullopt;
  return v;
}

// Cuts the prefix, then the suffix, then outer slashes: ".../adapter-sessions/abc/mailbox" leaves
// "abc/mailbox" and then "abc". The four public parsers differ only in the suffix they pass.
std::optional<std::string> parseSessionPath(std::string_view path, std::string_view suffix) {
  if (!path.starts_with(RemoteWorkspaceAdapterSessionsPath) || !path.ends_with(suffix))
    return std::nullopt;
  std::string_view rest = path.substr(RemoteWorkspaceAdapterSessionsPath.size());
  // Tested again because prefix and suffix can share one "/". For ".../adapter-sessions/mailbox"
  // the rest is "mailbox", 7 characters against a suffix of 8, and remove_suffix must not cut more
  // than there is.
  if (rest.ends_with(suffix)) rest.remove_suffix(suffix.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // "///mailbox" after the prefix shrinks to an empty id and "a/b/control" to "a/b"; both are
  // refused. TrimSpace only tests for blankness here, the id itself is returned with its spaces.
  if (strings::TrimSpace(rest).empty() || rest.find('/') != std::string_view::npos)
    return std::nullopt;
  return std::string(rest);
}

struct ipAddr {
  std::array<unsigned char, 16> bytes{};  // IPv4 as IPv4-mapped IPv6
};

// Takes "ip:port", "[ip]:port" or a bare address and gives its bytes. Only numeric addresses are
// read, no name is looked up, so "localhost:80" gives nullopt.
std::optional<ipAddr> hostAddress(std::string_view addr) {
  std::string_view host = addr;
  if (host.starts_with('[')) {
    auto end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    host = host.substr(1, end - 1);
  } else if (auto colon = host.rfind(':');
             colon != std::string_view::npos && host.find(':') == colon) {
    // The port is cut only when there is exactly one colon. A bare IPv6 address such as "::1" has
    // more, and cutting at the last one would damage it.
    host = host.substr(0, colon);
  }
  // inet_pton reads no zone, so "fe80::1%eth0" is tried as "fe80::1".
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);
  // A string of its own, because inet_pton needs a terminating NUL and the view may end in the
  // middle of the address text.
  const std::string h(host);
  ipAddr out;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    out.bytes[10] = out.bytes[11] = 0xff;
    // in_addr is in network order, so the first octet lands in bytes[12], which is where
    // isLoopback looks for 127.
    std::memcpy(out.bytes.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    std::memcpy(out.bytes.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

bool isLoopback(const ipAddr& a) {
  static constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(mapped.begin(), mapped.end(), a.bytes.begin())) return a.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0,
                                                        0, 0, 0, 0, 0, 0, 0, 1};
  return a.bytes == one;
}

// The control body: {"action", "reason"}; keys match as in every record we read.
struct sessionControlRequest {
  std::string Action = {};
  std::string Reason = {};
};

template <detail::RecordOf<sessionControlRequest> R, class V>
void fields(R& c, V& v) {
  v("action", c.Action);
  v.omitempty("reason", c.Reason);
}

Status read_json(const json::Value& v, sessionControlRequest& c, const json::Scope& at) {
  return detail::readFields(v, c, at, "remoteWorkspaceAdapterSessionControlRequest");
}

// Reads at most `limit` body bytes; the first JSON value must end within them.
std::optional<sessionControlRequest> readControlBody(http::Request& r) {
  std::string body;
  std::array<char, 4096> buf;
  // A read may return less than was asked for, so the loop goes on until a read of 0 or the cap.
  // `want` shrinks near the cap: with 16000 bytes held it asks for 384, not 4096, so the body
  // cannot grow past the limit.
  while (body.size() < kMaxSessionControlBodyBytes) {
    const std::size_t want = std::min(buf.size(), kMaxSessionControlBodyBytes - body.size());
    auto n = r.read(std::span<char>(buf.data(), want));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  auto doc = json::Document::parse(body);
  // Asks only that the key is present. Whether the action is one the sink knows is left to
  // ControlAdapterSession, whose error text becomes the 400.
  if (!doc || doc->root().kind() != json::Kind::Object || !doc->root().find("action"))
    return std::nullopt;
  sessionControlRequest req;
  if (!json::decode(doc->root(), req)) return std::nullopt;
  return req;
}

// Also the router's catch-all, so the order of the checks decides the answer. A path without a
// usable "/control" id gets 404 before the method is looked at: POST to ".../mailbox" is a 404,
// while GET on ".../{id}/control" is a 405.
void handleControl(const Server& s, http::ResponseWriter& w, http::Request& r) {
  auto* control = extension<RemoteWorkspaceFrameSinkSessionControl>(s);
  if (!control) return unavailable(w, "remote workspace adapter session control unavailable");
  auto id = parseRemoteWorkspaceAdapterSessionControlPath(r.path);
  if (!id) return http::not_found(w, r);
  if (r.method != "POST") {
    w.write_header(405);
    return;
  }
  auto req = readControlBody(r);
  if (!req) return badRequest(w, "invalid remote workspace adapter session control payload");
  auto result = control->ControlAdapterSession(req->Action, *id, req->Reason, Time::now());
  if (!result) return badRequest(w, result.error().message());
  writeJSON(w, *result);
}

}  // namespace

// An address that cannot be parsed is never local, on either side: two empty strings give false
// although they are equal. A loopback peer is accepted before localAddr is read, so localAddr may
// then be empty.
bool isLocalRemoteWorkspaceAdapterCaller(std::string_view remoteAddr, std::string_view localAddr) {
  auto peer = hostAddress(remoteAddr);
  if (!peer) return false;
  if (isLoopback(*peer)) return true;
  auto local = hostAddress(localAddr);
  return local && local->bytes == peer->bytes;
}

std::optional<std::string> parseRemoteWorkspaceAdapterSessionMailboxPath(std::string_view path) {
  return parseSessionPath(path, "/mailbox");
}
std::optional<std::string> parseRemoteWorkspaceAdapterSessionMailboxConsumersPath(
    std::string_view path) {
  return parseSessionPath(path, "/mailbox/consumers");
}
std::optional<std::string> parseRemoteWorkspaceAdapterSessionMailboxPreflightPath(
    std::string_view path) {
  return parseSessionPath(path, "/mailbox/preflight");
}
std::optional<std::string> parseRemoteWorkspaceAdapterSessionControlPath(std::string_view path) {
  return parseSessionPath(path, "/control");
}

// The caller check comes first, so a refused peer reaches no handler and changes nothing in the
// sink. After that the path's ending only picks the handler; each mailbox handler parses the
// session id itself and answers 404 when there is none.
void handleRemoteWorkspaceAdapterSessionControl(const Server& s, http::ResponseWriter& w,
                                                http::Request& r) {
  if (!isLocalRemoteWorkspaceAdapterCaller(r.remote_addr, r.local_addr)) {
    return http::error(w, "remote workspace adapter session api is restricted to local callers",
                       403);
  }
  const std::string_view path = r.path;
  if (r.method == "GET") {
    if (path == kRoot || path == RemoteWorkspaceAdapterSessionsPath)
      return handleRemoteWorkspaceAdapterSessionSnapshot(s, w, r);
    // The three endings exclude one another, since a path ending in "/mailbox/consumers" does not
    // end in "/mailbox". Their order therefore does not matter.
    if (path.ends_with("/mailbox/consumers"))
      return handleRemoteWorkspaceAdapterSessionMailboxConsumers(s, w, r);
    if (path.ends_with("/mailbox/preflight"))
      return handleRemoteWorkspaceAdapterSessionMailboxPreflight(s, w, r);
    if (path.ends_with("/mailbox")) return handleRemoteWorkspaceAdapterSessionMailbox(s, w, r);
  }
  // Reached by requests that are not GET and by GETs that matched no route above.
  handleControl(s, w, r);
}

void handleRemoteWorkspaceAdapterSessionSnapshot(const Server& s, http::ResponseWriter& w,
                                                 http::Request& r) {
  auto* snap = extension<RemoteWorkspaceFrameSinkSessionSnapshot>(s);
  if (!snap) return unavailable(w, "remote workspace adapter session snapshot unavailable");
  // Compared without regard to case but not trimmed: "TRUE" turns it on, while " true" counts as
  // false and is no error.
  const bool includeTerminal =
      strings::EqualFoldASCII(r.query("include_terminal").value_or(""), "true");
  auto limit = numberParam(r, "limit", 50, 1);
  if (!limit) return badRequest(w, "invalid remote workspace adapter session snapshot limit");
  writeJSON(w, snap->SnapshotAdapterSessions(includeTerminal, *limit, Time::now()));
}

void handleRemoteWorkspaceAdapterSessionMailboxConsumers(const Server& s, http::ResponseWriter& w,
                                                         http::Request& r) {
  auto* consumers = extension<RemoteWorkspaceFrameSinkSessionMailboxConsumerSnapshot>(s);
  if (!consumers)
    return unavailable(w, "remote workspace adapter mailbox consumer snapshot unavailable");
  auto id = parseRemoteWorkspaceAdapterSessionMailboxConsumersPath(r.path);
  if (!id) return http::not_found(w, r);
  auto limit = numberParam(r, "limit", 50, 1);
  if (!limit)
    return badRequest(w, "invalid remote workspace adapter mailbox consumer snapshot limit");
  // The limit is known to be at least 1 here. What the sink itself refuses, such as an unknown
  // session, comes back as its own text with a 400.
  auto out = consumers->SnapshotAdapterSessionMailboxConsumers(*id, *limit, Time::now());
  if (!out) return badRequest(w, out.error().message());
  writeJSON(w, *out);
}

void handleRemoteWorkspaceAdapterSessionMailboxPreflight(const Server& s, http::ResponseWriter& w,
                                                         http::Request& r) {
  auto* preflight = extension<RemoteWorkspaceFrameSinkSessionMailboxPreflight>(s);
  if (!preflight) return unavailable(w, "remote workspace adapter mailbox preflight unavailable");
  auto id = parseRemoteWorkspaceAdapterSessionMailboxPreflightPath(r.path);
  if (!id) return http::not_found(w, r);
  auto consumer = trimmedParam(r, "consumer_id");
  if (!consumer)
    return badRequest(w, "remote workspace adapter mailbox consumer required for preflight");
  if (!isValidRemoteWorkspaceAdapterMailboxConsumerID(*consumer))
    return badRequest(w, "invalid remote workspace adapter mailbox consumer");
  std::string resumeFrom = strings::TrimLower(r.query("resume_from").value_or(""));
  // Preflight falls back to "checkpoint" when no cursor is named. The mailbox read has no such
  // default: there an empty resume_from means no resume at all.
  if (resumeFrom.empty()) resumeFrom = "checkpoint";
  if (resumeFrom != "ack" && resumeFrom != "checkpoint")
    return badRequest(w, "invalid remote workspace adapter mailbox resume cursor");
  auto limit = numberParam(r, "limit", 50, 1);
  if (!limit) return badRequest(w, "invalid remote workspace adapter mailbox preflight limit");
  auto out = preflight->PreflightAdapterSessionMailboxConsumerResume(*id, *consumer, resumeFrom,
                                                                     *limit, Time::now());
  if (!out) return badRequest(w, out.error().message());
  writeJSON(w, *out);
}

// Works in steps: check the parameters, turn a resume word into a sequence, read or wait, then
// record the read. The parameter checks come before the read because a draining read takes events
// out of the mailbox, and their order decides which text a request with several mistakes gets.
void handleRemoteWorkspaceAdapterSessionMailbox(const Server& s, http::ResponseWriter& w,
                                                http::Request& r) {
  auto* reader = extension<RemoteWorkspaceFrameSinkSessionMailbox>(s);
  if (!reader) return unavailable(w, "remote workspace adapter session mailbox unavailable");
  auto id = parseRemoteWorkspaceAdapterSessionMailboxPath(r.path);
  if (!id) return http::not_found(w, r);

  const bool drain = strings::EqualFoldASCII(r.query("drain").value_or(""), "true");
  auto limit = numberParam(r, "limit", 50, 1);
  if (!limit) return badRequest(w, "invalid remote workspace adapter session mailbox limit");
  // The default 0 means one read without waiting. Larger waits are cut, not refused: 60000 becomes
  // 30000, and the reply's wait_ms shows the cut value.
  auto waitMs = numberParam(r, "wait_ms", 0, 0);
  if (!waitMs) return badRequest(w, "invalid remote workspace adapter session mailbox wait");
  *waitMs = std::min(*waitMs, MaxRemoteWorkspaceAdapterMailboxWaitMs);
  auto after = numberParam(r, "after_sequence", 0, 0);
  if (!after)
    return badRequest(w, "invalid remote workspace adapter session mailbox after sequence");
  if (drain && *after > 0)
    return badRequest(w, "remote workspace adapter session mailbox after sequence cannot drain");
  const std::optional<std::string> consumer = trimmedParam(r, "consumer_id");
  if (consumer && !isValidRemoteWorkspaceAdapterMailboxConsumerID(*consumer))
    return badRequest(w, "invalid remote workspace adapter mailbox consumer");
  const std::string resumeFrom = strings::TrimLower(r.query("resume_from").value_or(""));
  if (!resumeFrom.empty()) {
    if (resumeFrom != "ack" && resumeFrom != "checkpoint")
      return badRequest(w, "invalid remote workspace adapter mailbox resume cursor");
    if (!consumer)
      return badRequest(w, "remote workspace adapter mailbox consumer required for resume");
    // The resumed cursor is written into `after` further down and would overwrite a value given by
    // the client. An explicit 0 passes, as it cannot be told from an absent parameter.
    if (*after > 0)
      return badRequest(
          w, "remote workspace adapter mailbox resume cannot combine with after sequence");
    if (drain) return badRequest(w, "remote workspace adapter mailbox resume cannot drain");
  }
  // Stricter than drain, where a word other than "true" simply means false: here it must be "true"
  // or "false" after trimming and lowering, or the request fails.
  bool reset = false;
  if (std::string v = strings::TrimLower(r.query("reset_consumer").value_or("")); !v.empty()) {
    if (v != "true" && v != "false")
      return badRequest(w, "invalid remote workspace adapter mailbox consumer reset");
    reset = v == "true";
  }
  if (reset && !consumer)
    return badRequest(w, "remote workspace adapter mailbox consumer required for reset");
  if (reset && !resumeFrom.empty())
    return badRequest(w, "remote workspace adapter mailbox resume cannot reset consumer");
  // Checked even without a consumer, though only the consumer branch at the end uses the value.
  auto ack = numberParam(r, "ack_sequence", 0, 0);
  if (!ack) return badRequest(w, "invalid remote workspace adapter mailbox ack sequence");

  std::int64_t resumeSequence = 0;
  if (!resumeFrom.empty()) {
    // Looked up only when a resume is asked for, so a sink without this extension still serves
    // plain reads. `consumer` is known to be set here, by the check in the resume block above.
    auto* resume = extension<RemoteWorkspaceFrameSinkSessionMailboxConsumerResume>(s);
    if (!resume) return unavailable(w, "remote workspace adapter mailbox resume unavailable");
    auto cursor =
        resume->ResolveAdapterSessionMailboxConsumerResume(*id, *consumer, resumeFrom, Time::now());
    if (!cursor) return badRequest(w, cursor.error().message());
    resumeSequence = *cursor;
    *after = *cursor;
  }
  // From here `after` holds either the client's value or the resolved cursor. With an
  // acknowledgement at 2 the read starts with sequence 3.
  auto snap = readRemoteWorkspaceAdapterSessionMailbox(r.context(), *reader, *id, drain, *limit,
                                                       *after, *waitMs);
  // Returning here skips all recording below, which is why a wait cut short by a departing client
  // is not counted as a read.
  if (!snap) return badRequest(w, snap.error().message());
  if (!resumeFrom.empty()) {
    snap->ResumeFrom = resumeFrom;
    snap->ResumeSequence = resumeSequence;
  }
  // Set before the telemetry call so that the recorded snapshot already names its consumer.
  if (consumer) snap->ConsumerID = *consumer;
  if (auto* telemetry = extension<RemoteWorkspaceFrameSinkSessionMailboxTelemetry>(s))
    telemetry->RecordAdapterSessionMailboxRead(*snap, Time::now());
  if (consumer) {
    auto* recorder = extension<RemoteWorkspaceFrameSinkSessionMailboxConsumer>(s);
    if (!recorder) return unavailable(w, "remote workspace adapter mailbox consumer unavailable");
    // The recorder applies the acknowledgement and the reset and returns a snapshot of its own.
    // That one is sent, as it carries the consumer's fields, such as its checkpoint sequence.
    auto withConsumer = recorder->RecordAdapterSessionMailboxConsumerRead(*snap, *consumer, *ack,
                                                                          reset, Time::now());
    if (!withConsumer) return badRequest(w, withConsumer.error().message());
    return writeJSON(w, *withConsumer);
  }
  writeJSON(w, *snap);
}

Result<RemoteWorkspaceAdapterMailboxSnapshot> readRemoteWorkspaceAdapterSessionMailbox(
    const Context& ctx, RemoteWorkspaceFrameSinkSessionMailbox& reader, std::string_view id,
    bool drain, std::int64_t limit, std::int64_t afterSequence, std::int64_t waitMs) {
  if (waitMs <= 0)
    return reader.ReadAdapterSessionMailbox(id, drain, limit, afterSequence, Time::now());
  // Fixed once before the loop, so the time spent in reads counts against the wait as well as the
  // sleeps.
  const auto deadline = Context::Clock::now() + std::chrono::milliseconds(waitMs);
  // Tells an answer that was ready from one that was waited for: if the first read finds an event,
  // Waited stays false even though a wait was asked for.
  bool slept = false;
  while (true) {
    // Reading comes before the deadline check, so there is at least one read, and another after
    // the last sleep that catches an event arriving in that final step.
    auto snap = reader.ReadAdapterSessionMailbox(id, drain, limit, afterSequence, Time::now());
    if (!snap) return snap;
    // Returns on the first read that holds events. That matters with drain, since events already
    // taken out would be lost if the loop read again.
    if (snap->ReturnedCount > 0) {
      snap->Waited = slept;
      snap->WaitMs = waitMs;
      return snap;
    }
    const auto now = Context::Clock::now();
    // Running out of time is a success: the empty snapshot is returned, marked as waited and timed
    // out.
    if (now >= deadline) {
      snap->Waited = true;
      snap->WaitTimeout = true;
      snap->WaitMs = waitMs;
      return snap;
    }
    // The sleep is cut to what is left: with 10 ms to go it lasts 10 ms, not 25. The check above
    // ensures that the remainder is positive. A false result means the context ended, and its
    // error is passed on instead of a snapshot.
    if (!ctx.sleep_for(std::min<Context::Clock::duration>(kPollStep, deadline - now))) {
      return fail(ctx.err().value_or(Error("context canceled")));
    }
    slept = true;
  }
}

}  // namespace qim::mesh
