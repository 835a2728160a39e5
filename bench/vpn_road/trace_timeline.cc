#include "bench/vpn_road/trace_timeline.h"

#include <netinet/in.h>
#include <netinet/ip_icmp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

namespace qim::roadtrace {

namespace {

constexpr int kMaxHops = 4;
// A QUIC datagram that carries the whole ping holds at least its IPv4
// packet and the 16-byte packet tag; smaller ones (acknowledgements,
// keep-alives) are not it.
constexpr std::size_t kMinEnvelope = kPingIPv4Bytes + 16;

bool contains(std::span<const std::uint8_t> data, std::span<const std::uint8_t> mark) {
  return std::search(data.begin(), data.end(), mark.begin(), mark.end()) != data.end();
}

// The payloads of the WebSocket frames that start `data`, unmasked (the
// client masks its frames); a frame the segment cuts gives what is there.
std::vector<std::uint8_t> webSocketPayloads(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  std::size_t at = 0;
  while (at + 2 <= data.size()) {
    const bool masked = data[at + 1] & 0x80;
    const std::uint8_t shortLength = data[at + 1] & 0x7f;
    const std::size_t extra = shortLength == 126 ? 2 : shortLength == 127 ? 8 : 0;
    std::uint64_t length = extra > 0 ? 0 : shortLength;
    const std::size_t keyAt = at + 2 + extra;
    const std::size_t body = keyAt + (masked ? 4 : 0);
    if (body > data.size()) break;
    for (std::size_t i = 0; i < extra; ++i) length = length << 8 | data[at + 2 + i];
    const std::size_t end = body + std::min<std::uint64_t>(length, data.size() - body);
    for (std::size_t i = body; i < end; ++i) {
      out.push_back(masked ? data[i] ^ data[keyAt + (i - body) % 4] : data[i]);
    }
    at = end;
  }
  return out;
}

// TCP bytes between the client and a that hold the ping: plain HTTP bodies
// hold it as it is, WebSocket frames masked or not.
bool carries(const Packet& p, std::span<const std::uint8_t> mark) {
  return contains(p.payload, mark) || contains(webSocketPayloads(p.payload), mark);
}

bool isEcho(const Packet& p, int type, std::span<const std::uint8_t> mark) {
  return p.proto == IPPROTO_ICMP && p.payload.size() >= 8 && p.payload[0] == type &&
         contains(std::span(p.payload).subspan(8), mark);
}

struct Tuple {
  std::uint32_t src, dst;
  std::uint16_t sport, dport;
  bool operator==(const Tuple&) const = default;
};

Tuple tupleOf(const Packet& p) { return {p.src, p.dst, p.sport, p.dport}; }
Tuple reverse(const Tuple& t) { return {t.dst, t.src, t.dport, t.sport}; }

// Walks one ping along the road, one event after another.
class Walk {
 public:
  Walk(const std::vector<Packet>& packets, const Road& road, std::span<const std::uint8_t> mark)
      : packets_(packets), road_(road), mark_(mark) {}

  // The first event; false when it is not there.
  bool begin(const Packet* p) {
    at_ = p;
    if (p == nullptr) trace_.brokeAt = "client TUN: the echo request";
    return p != nullptr;
  }
  // The next event: the step from the one before ends with `p`.
  bool step(const Packet* p, const std::string& label, Share share = Share::kProcess) {
    if (p == nullptr) {
      trace_.brokeAt = label;
      return false;
    }
    trace_.segments.push_back({label, p->ns - at_->ns, share});
    at_ = p;
    return true;
  }
  // The current packet arriving at the other end of its link.
  bool arrive(const std::string& label) { return step(twin(*at_), label, Share::kKernel); }
  // A part of the road between two packets, shown beside the steps.
  void detail(const Packet* from, const Packet* to, const std::string& label) {
    if (from != nullptr && to != nullptr) {
      trace_.segments.push_back({label, to->ns - from->ns, Share::kDetail});
    }
  }

  const Packet* echo(Link link, Way way, int type, const Packet* after = nullptr) const {
    return first(
        [&](const Packet& p) { return p.link == link && p.way == way && isEcho(p, type, mark_); },
        after);
  }
  // HTTP or WebSocket bytes holding the ping, leaving `link` towards a's
  // listener or from it.
  const Packet* clientBytes(Link link, bool toEntry) const {
    return first([&](const Packet& p) {
      return p.link == link && p.way == Way::kOut && p.proto == IPPROTO_TCP &&
             (toEntry ? p.dport : p.sport) == road_.entryPort && carries(p, mark_);
    });
  }

  // Envelopes from agent `from` until one reaches `to`: the first labelled
  // `label`, the ones between "<agent>: envelope in → out (<way>)"; the
  // agents they crossed go to the trace's `route`.
  bool hops(std::string from, const std::string& to, std::string label, const std::string& way,
            std::string PingTrace::*route) {
    std::set<std::string> visited{from};
    std::string& crossed = trace_.*route;
    crossed = from;
    for (int hop = 0; hop < kMaxHops; ++hop) {
      const Packet* out = envelopeFrom(from, visited);
      if (!step(out, label)) return false;
      const Packet* in = twin(*out);
      const std::string next = road_.owners.owner(out->dst, out->dport);
      if (!step(in, wireLabel(from, next, *out, *in), Share::kKernel)) return false;
      taken_.push_back(tupleOf(*out));
      crossed += "→" + next;
      if (next == to) return true;
      visited.insert(next);
      from = next;
      label = from + ": envelope in → out (" + way + ")";
    }
    trace_.brokeAt = "more than " + std::to_string(kMaxHops) + " hops from " + crossed;
    return false;
  }

  const Packet* current() const { return at_; }
  PingTrace& trace() { return trace_; }

 private:
  // The first packet `want` takes at or after `after` (default: the current
  // event, if any), other than that packet itself.
  const Packet* first(const std::function<bool(const Packet&)>& want,
                      const Packet* after = nullptr) const {
    const Packet* from = after != nullptr ? after : at_;
    for (const Packet& p : packets_) {
      if (from != nullptr && (&p == from || p.ns < from->ns)) continue;
      if (want(p)) return &p;
    }
    return nullptr;
  }

  // The same packet arriving: at the other end of a veth, or on the
  // loopback, its copy going in.
  const Packet* twin(const Packet& sent) const {
    return first(
        [&](const Packet& p) {
          return p.way == Way::kIn && p.proto == sent.proto && tupleOf(p) == tupleOf(sent) &&
                 p.payload == sent.payload;
        },
        &sent);
  }

  // The first datagram from agent `from` to an agent not yet visited that is
  // big enough to hold the ping. Envelopes go to the next agent's listener,
  // and so does a fabric session's data from the side that dialed it; the
  // other side's data goes back to the dialer's port, as the answer to an
  // envelope does, so a datagram back along a hop this ping took is taken
  // for that answer.
  const Packet* envelopeFrom(const std::string& from, const std::set<std::string>& visited) const {
    return first([&](const Packet& p) {
      if (p.proto != IPPROTO_UDP || p.way != Way::kOut || p.payload.size() < kMinEnvelope ||
          road_.owners.owner(p.src, p.sport) != from) {
        return false;
      }
      const std::string& to = road_.owners.owner(p.dst, p.dport);
      if (to.empty() || visited.contains(to)) return false;
      return road_.owners.listens(p.dst, p.dport) || !answersTaken(p);
    });
  }

  bool answersTaken(const Packet& p) const {
    const Tuple t = tupleOf(p);
    return std::any_of(taken_.begin(), taken_.end(),
                       [&](const Tuple& hop) { return reverse(hop) == t; });
  }

  std::string wireLabel(const std::string& from, const std::string& to, const Packet& out,
                        const Packet& in) const {
    const std::string& outDev = road_.links[static_cast<std::size_t>(out.link)].dev;
    const std::string& inDev = road_.links[static_cast<std::size_t>(in.link)].dev;
    return "wire: " + from + " → " + to + " (" + outDev + (inDev == outDev ? "" : " → " + inDev) +
           ")";
  }

  const std::vector<Packet>& packets_;
  const Road& road_;
  std::span<const std::uint8_t> mark_;
  const Packet* at_ = nullptr;
  std::vector<Tuple> taken_;
  PingTrace trace_;
};

// From the client's TUN to c's: the ping going up.
bool walkUp(Walk& w, const Road& road) {
  return w.step(w.clientBytes(kClientVeth, true),
                "client: TUN → " + road.upCarrier + " on the wire") &&
         w.arrive("wire: client → " + road.entry + " (qc-m → qm-c)") &&
         w.hops(road.entry, road.exit, road.entry + ": " + road.upCarrier + " in → envelope out",
                "up", &PingTrace::up) &&
         w.step(w.echo(kExitTun, Way::kIn, ICMP_ECHO),
                road.exit + ": envelope in → TUN write (qimvpn0)");
}

// Through c's forwarding and NAT to the host and back to c's TUN.
bool walkHost(Walk& w) {
  if (!w.step(w.echo(kExitToHost, Way::kOut, ICMP_ECHO), "kernel: qimvpn0 → qx-h (forward, NAT)",
              Share::kKernel)) {
    return false;
  }
  const Packet* sent = w.current();
  if (!w.step(w.echo(kExitToHost, Way::kIn, ICMP_ECHOREPLY), "host echo (qx-h out → in)",
              Share::kKernel)) {
    return false;
  }
  const Packet* hostIn = w.echo(kHostVeth, Way::kIn, ICMP_ECHO, sent);
  const Packet* hostOut =
      hostIn != nullptr ? w.echo(kHostVeth, Way::kOut, ICMP_ECHOREPLY, hostIn) : nullptr;
  w.detail(hostIn, hostOut, "  of which the host (qh-x in → out)");
  return w.step(w.echo(kExitTun, Way::kOut, ICMP_ECHOREPLY),
                "kernel: qx-h → qimvpn0 (NAT, forward)", Share::kKernel);
}

// From c's TUN back to the client's.
bool walkDown(Walk& w, const Road& road) {
  return w.hops(road.exit, road.entry, road.exit + ": TUN reply → envelope out", "down",
                &PingTrace::down) &&
         w.step(w.clientBytes(kEntryVeth, false),
                road.entry + ": envelope in → " + road.downCarrier + " out") &&
         w.arrive("wire: " + road.entry + " → client (qm-c → qc-m)") &&
         w.step(w.echo(kClientTun, Way::kIn, ICMP_ECHOREPLY), "client: answer in → TUN write");
}

}  // namespace

std::vector<std::uint8_t> pingMark(std::uint32_t run, std::uint32_t seq) {
  std::vector<std::uint8_t> out(16);
  std::memcpy(out.data(), "qimtrace", 8);
  std::memcpy(out.data() + 8, &run, 4);
  std::memcpy(out.data() + 12, &seq, 4);
  return out;
}

PingTrace tracePing(const std::vector<Packet>& packets, const Road& road,
                    std::span<const std::uint8_t> mark) {
  Walk w(packets, road, mark);
  if (w.begin(w.echo(kClientTun, Way::kOut, ICMP_ECHO))) {
    (void)(walkUp(w, road) && walkHost(w) && walkDown(w, road));
  }
  return std::move(w.trace());
}

}  // namespace qim::roadtrace
