// Fabric stream sessions: the receiving side's rules for one QUIC stream on
// which a peer multiplexes logical streams.
//
// A session decides for each arriving frame whether it is acceptable, which
// state it changes, which event it reports and which frame (if any) goes back:
// data is acknowledged with the SHA-256 of its bytes, pings are answered with
// pongs, credit frames add stream credit, close/reset change a stream's state
// and go-away ends the session. Data is checked and reported, never delivered.
//
//   auto s = NewSession({});                   // 32 credits per stream
//   Result<HandledFrame> h = s->HandleFrame(std::move(frame));
//   if (!h) close the connection;              // any error is fatal for the carrier
//   log h->Event; if (h->Reply) WriteFrame(w, *h->Reply);
//
// A failed frame changes nothing. Streams are never removed: a closed or reset
// id cannot be opened again within the session. The table holds at most
// MaxSessionStreams ids; opening one more fails with ErrStreamLimitReached.
//
// Thread-safety: every operation takes the session's mutex for its own
// duration; a session may be shared between tasks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/fabricproto/frame.h"
#include "internal/platform/error.h"

namespace qim::fabricproto {

inline constexpr std::int64_t DefaultInitialStreamCredit = 32;
// Most stream ids one session keeps; bounds the memory a peer can make a
// session hold, since records are never removed.
inline constexpr std::size_t MaxSessionStreams = 4096;

extern const Error ErrSessionClosed;         // "fabric session is closed"
extern const Error ErrStreamExists;          // "fabric stream already exists"
extern const Error ErrStreamNotFound;        // "fabric stream not found"
extern const Error ErrStreamClosed;          // "fabric stream is closed"
extern const Error ErrTrafficClassMismatch;  // "fabric stream traffic class mismatch"
extern const Error ErrStreamLimitReached;    // "fabric session stream limit reached"

struct SessionConfig {
  std::int64_t InitialStreamCredit = 0;  // 0 or less: DefaultInitialStreamCredit
};

// A stream's state text: "open", "closed" or "reset".
using StreamState = std::string_view;
inline constexpr StreamState StreamStateOpen = "open";
inline constexpr StreamState StreamStateClosed = "closed";
inline constexpr StreamState StreamStateReset = "reset";

// The name of a handled frame's event ("hello", "data", "goaway", ...).
using SessionEventType = std::string_view;
inline constexpr SessionEventType SessionEventHello = "hello";
inline constexpr SessionEventType SessionEventAuth = "auth";
inline constexpr SessionEventType SessionEventSessionReady = "session_ready";
inline constexpr SessionEventType SessionEventStreamOpened = "stream_opened";
inline constexpr SessionEventType SessionEventData = "data";
inline constexpr SessionEventType SessionEventAck = "ack";
inline constexpr SessionEventType SessionEventPing = "ping";
inline constexpr SessionEventType SessionEventPong = "pong";
inline constexpr SessionEventType SessionEventRouteUpdate = "route_update";
inline constexpr SessionEventType SessionEventCredit = "credit";
inline constexpr SessionEventType SessionEventNodePressure = "node_pressure";
inline constexpr SessionEventType SessionEventStreamClosed = "stream_closed";
inline constexpr SessionEventType SessionEventStreamReset = "stream_reset";
inline constexpr SessionEventType SessionEventGoAway = "goaway";

// The event name of a frame type; empty for an unknown type.
SessionEventType sessionEventTypeFor(FrameType type);

// The report of one handled frame: the frame's stream id, sequence and class
// (a data event carries the stream's class when the frame's is 0) and the
// frame's payload (empty when absent).
struct SessionEvent {
  SessionEventType Type = {};
  std::uint64_t StreamID = 0;
  std::uint64_t Sequence = 0;
  fabricproto::TrafficClass TrafficClass = fabricproto::TrafficClass{0};
  std::vector<std::uint8_t> Payload = {};
};

// What HandleFrame returns: the event and at most one reply frame.
struct HandledFrame {
  SessionEvent Event;
  std::optional<Frame> Reply = {};
};

// A copy of one stream record.
struct StreamInfo {
  std::uint64_t ID = 0;
  fabricproto::TrafficClass TrafficClass = fabricproto::TrafficClass{0};
  StreamState State = {};
  std::int64_t Credit = 0;
  std::uint64_t HighestAcked = 0;
};

class Session {
 public:
  explicit Session(SessionConfig cfg = {});

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Handles one received frame: validates it (1 MiB limit), applies the rule
  // of its type and returns the event and reply. Errors (frame errors, or the
  // state operation's) come with no event and no reply and change nothing.
  // The frame is taken by value so a moved-in payload goes to the event
  // without a copy.
  Result<HandledFrame> HandleFrame(Frame frame);

  // Opens a stream in state "open" with the class and the initial credit.
  // Errors: ErrInvalidStreamID (id 0), ErrUnknownTraffic (class not 1..6),
  // ErrSessionClosed, ErrStreamExists (id in the table in any state),
  // ErrStreamLimitReached.
  Status OpenStream(std::uint64_t streamID, fabricproto::TrafficClass cls);
  // Raises the stream's highest acknowledged sequence (cumulative; lower or
  // equal values change nothing). ErrStreamNotFound for an unknown id. Works
  // on closed and reset streams and after go-away.
  Status Ack(std::uint64_t streamID, std::uint64_t sequence);
  // Adds `frames` credits to an open stream, saturating at the int64 maximum.
  // `frames` 0 or less does nothing and succeeds even for an unknown id.
  // Errors: ErrStreamNotFound, ErrStreamClosed (stream not open).
  Status AddCredit(std::uint64_t streamID, std::int64_t frames);
  // Turns an open or reset stream "closed"; a closed one stays as it is.
  // ErrStreamNotFound for an unknown id.
  Status CloseStream(std::uint64_t streamID);
  // Turns an open or closed stream "reset"; a reset one stays as it is.
  // ErrStreamNotFound for an unknown id.
  Status ResetStream(std::uint64_t streamID);
  // Ends the session (go-away): no more opens or data; open streams become
  // "closed", reset ones stay reset. Idempotent.
  void Close();

  // Whether the session has been closed.
  bool Closed() const;
  // A copy of a stream record, when the id is in the table.
  std::optional<StreamInfo> Stream(std::uint64_t streamID) const;

 private:
  struct StreamRecord {
    fabricproto::TrafficClass cls;
    StreamState state;
    std::int64_t credit;
    std::uint64_t highestAcked;
  };

  // The data check: returns the effective class (the stream's when the
  // frame's is 0).
  Result<fabricproto::TrafficClass> acceptData(std::uint64_t streamID,
                                               fabricproto::TrafficClass cls);

  mutable std::mutex mu_;
  bool closed_ = false;
  std::unordered_map<std::uint64_t, StreamRecord> streams_;
  SessionConfig cfg_;
};

// A new open session with an empty stream table.
std::unique_ptr<Session> NewSession(SessionConfig cfg);

// The 32-byte SHA-256 digest of a data payload: the payload of every
// acknowledgement a session sends.
std::vector<std::uint8_t> DataAckPayload(std::span<const std::uint8_t> payload);

}  // namespace qim::fabricproto
