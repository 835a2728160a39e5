// How a session answers each frame type: the event, the state operation and
// the reply (acknowledgement of data, pong of a ping).
#include "internal/fabricproto/session.h"

#include "internal/platform/crypto.h"

namespace qim::fabricproto {

SessionEventType sessionEventTypeFor(FrameType type) {
  switch (type) {
    case FrameHello: return SessionEventHello;
    case FrameAuth: return SessionEventAuth;
    case FrameSessionReady: return SessionEventSessionReady;
    case FrameOpenStream: return SessionEventStreamOpened;
    case FrameData: return SessionEventData;
    case FrameAck: return SessionEventAck;
    case FramePing: return SessionEventPing;
    case FramePong: return SessionEventPong;
    case FrameRouteUpdate: return SessionEventRouteUpdate;
    case FrameStreamCredit: return SessionEventCredit;
    case FrameNodePressure: return SessionEventNodePressure;
    case FrameCloseStream: return SessionEventStreamClosed;
    case FrameResetStream: return SessionEventStreamReset;
    case FrameGoAway: return SessionEventGoAway;
  }
  // Reached only for a value that matches no case; the switch has no default.
  return {};
}

std::vector<std::uint8_t> DataAckPayload(std::span<const std::uint8_t> payload) {
  // An empty payload is hashed like any other, so its acknowledgement also carries 32 bytes.
  crypto::Sha256Digest d = crypto::sha256(payload);
  return {d.begin(), d.end()};
}

// Validates, fills the event, runs the state operation and moves the payload last. It takes no
// lock itself: the operations it calls lock mu_, which is not recursive, so holding it here would
// deadlock. Calls from other tasks can therefore run between two steps of this one.
Result<HandledFrame> Session::HandleFrame(Frame frame) {
  if (auto st = ValidateFrame(frame, DefaultMaxPayload); !st) return fail(st.error());

  HandledFrame out;
  out.Event.Type = sessionEventTypeFor(frame.Type);
  out.Event.StreamID = frame.StreamID;
  out.Event.Sequence = frame.Sequence;
  out.Event.TrafficClass = frame.TrafficClass;

  switch (frame.Type) {
    case FrameOpenStream:
      if (auto st = OpenStream(frame.StreamID, frame.TrafficClass); !st) return fail(st.error());
      break;
    case FrameData: {
      Result<fabricproto::TrafficClass> cls = acceptData(frame.StreamID, frame.TrafficClass);
      if (!cls) return fail(cls.error());
      // The event reports the resolved class: a frame with class 0 on an interactive stream is
      // reported as interactive.
      out.Event.TrafficClass = *cls;
      // The ack keeps the class field as received (0 stays 0).
      out.Reply = Frame{.Type = FrameAck,
                        .Flags = 0,
                        .TrafficClass = frame.TrafficClass,
                        .StreamID = frame.StreamID,
                        .Sequence = frame.Sequence,
                        .Payload = DataAckPayload(frame.Payload)};
      break;
    }
    case FrameAck:
      if (auto st = Ack(frame.StreamID, frame.Sequence); !st) return fail(st.error());
      break;
    case FramePing:
      // The payload is copied here, not moved, because the event still needs it after the switch.
      out.Reply = Frame{.Type = FramePong,
                        .Flags = 0,
                        .TrafficClass = fabricproto::TrafficClass{0},
                        .StreamID = 0,
                        .Sequence = frame.Sequence,
                        .Payload = frame.Payload};
      break;
    case FrameStreamCredit:
      // The credit count travels in the sequence field. A value above the int64 maximum turns
      // negative in the cast, for example 2^64-1 becomes -1, and AddCredit then ignores it.
      if (auto st = AddCredit(frame.StreamID, static_cast<std::int64_t>(frame.Sequence)); !st) {
        return fail(st.error());
      }
      break;
    case FrameCloseStream:
      if (auto st = CloseStream(frame.StreamID); !st) return fail(st.error());
      break;
    case FrameResetStream:
      if (auto st = ResetStream(frame.StreamID); !st) return fail(st.error());
      break;
    case FrameGoAway:
      // Close returns no status, so a go-away that passed validation succeeds, even when repeated.
      Close();
      break;
    default:  // hello, auth, session ready, pong, route update, node pressure: event only
      break;
  }
  // This move has to stay after the switch, since the acknowledgement digest and the pong both
  // read frame.Payload.
  out.Event.Payload = std::move(frame.Payload);
  return out;
}

}  // namespace qim::fabricproto
