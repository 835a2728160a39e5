#include "internal/fabricproto/frame.h"

#include <fmt/format.h>

#include <algorithm>

namespace qim::fabricproto {

const Error ErrInvalidMagic = Error::sentinel("invalid fabric frame magic");
const Error ErrUnsupportedVer = Error::sentinel("unsupported fabric frame version");
const Error ErrUnknownFrameType = Error::sentinel("unknown fabric frame type");
const Error ErrInvalidStreamID = Error::sentinel("invalid fabric frame stream id");
const Error ErrInvalidPayloadLen = Error::sentinel("invalid fabric frame payload length");
const Error ErrUnknownTraffic = Error::sentinel("unknown fabric traffic class");

namespace {

std::int64_t effectiveLimit(std::int64_t maxPayload) {
  return maxPayload <= 0 ? DefaultMaxPayload : maxPayload;
}

Error payloadTooLong(std::uint64_t len, std::int64_t limit) {
  return ErrInvalidPayloadLen.wrap(fmt::format("{} > {}", len, limit));
}

// The checks that follow the length check, shared by ValidateFrame and parseHeader.
Status checkStreamAndClass(const Frame& frame) {
  if (requiresStream(frame.Type) && frame.StreamID == 0) return fail(ErrInvalidStreamID);
  if (frame.TrafficClass != 0 && !KnownTrafficClass(frame.TrafficClass)) {
    return fail(ErrUnknownTraffic);
  }
  return ok();
}

void putBE(std::uint8_t* out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t getBE(const std::uint8_t* in, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | in[i];
  return v;
}

}  // namespace

bool KnownFrameType(FrameType type) { return type >= FrameHello && type <= FrameGoAway; }

bool KnownTrafficClass(fabricproto::TrafficClass cls) {
  return cls >= TrafficClassControl && cls <= TrafficClassDroppable;
}

bool requiresStream(FrameType type) {
  switch (type) {
    case FrameOpenStream:
    case FrameData:
    case FrameAck:
    case FrameStreamCredit:
    case FrameCloseStream:
    case FrameResetStream:
      return true;
    default:
      return false;
  }
}

Status ValidateFrame(const Frame& frame, std::int64_t maxPayload) {
  if (!KnownFrameType(frame.Type)) return fail(ErrUnknownFrameType);
  std::int64_t limit = effectiveLimit(maxPayload);
  if (frame.Payload.size() > static_cast<std::uint64_t>(limit)) {
    return fail(payloadTooLong(frame.Payload.size(), limit));
  }
  return checkStreamAndClass(frame);
}

std::array<std::uint8_t, HeaderSize> writeHeader(const Frame& frame, std::uint32_t payloadLen) {
  std::array<std::uint8_t, HeaderSize> h{};
  putBE(&h[0], Magic, 4);
  h[4] = Version;
  h[5] = frame.Type;
  putBE(&h[6], frame.Flags, 2);
  h[8] = frame.TrafficClass;
  // Bytes 9 to 11 stay zero.
  putBE(&h[12], frame.StreamID, 8);
  putBE(&h[20], frame.Sequence, 8);
  putBE(&h[28], payloadLen, 4);
  return h;
}

Status WriteFrame(ByteWriter& w, const Frame& frame) {
  if (auto st = ValidateFrame(frame, DefaultMaxPayload); !st) return st;
  // Validation bounds the length by 1 MiB, so it fits the 32-bit field.
  auto header = writeHeader(frame, static_cast<std::uint32_t>(frame.Payload.size()));
  if (auto* gather = dynamic_cast<ByteGatherWriter*>(&w)) {
    const std::span<const std::uint8_t> parts[] = {header, frame.Payload};
    return gather->write_all_gather(std::span(parts, frame.Payload.empty() ? 1 : 2));
  }
  if (auto st = write_all(w, header); !st) return st;
  if (frame.Payload.empty()) return ok();
  return write_all(w, frame.Payload);
}

Result<Frame> parseHeader(std::span<const std::uint8_t, HeaderSize> h, std::int64_t maxPayload,
                          std::uint32_t& payloadLen) {
  if (getBE(&h[0], 4) != Magic) return fail(ErrInvalidMagic);
  if (h[4] != Version) return fail(ErrUnsupportedVer);
  std::uint32_t len = static_cast<std::uint32_t>(getBE(&h[28], 4));
  std::int64_t limit = effectiveLimit(maxPayload);
  if (static_cast<std::int64_t>(len) > limit) return fail(payloadTooLong(len, limit));
  Frame f;
  f.Type = FrameType{h[5]};
  f.Flags = static_cast<std::uint16_t>(getBE(&h[6], 2));
  f.TrafficClass = fabricproto::TrafficClass{h[8]};
  f.StreamID = getBE(&h[12], 8);
  f.Sequence = getBE(&h[20], 8);
  if (!KnownFrameType(f.Type)) return fail(ErrUnknownFrameType);
  if (auto st = checkStreamAndClass(f); !st) return fail(st.error());
  payloadLen = len;
  return f;
}

Result<Frame> ReadFrame(ByteReader& r, std::int64_t maxPayload) {
  FrameReader reader(maxPayload);
  return reader.read(r);
}

void FrameReader::reset() {
  headerGot_ = 0;
  len_ = 0;
  payloadGot_ = 0;
  frame_ = Frame{};
}

Result<Frame> FrameReader::read(ByteReader& r) {
  // A stream that ended (or a reader that gave 0 bytes) ends the frame;
  // any other error leaves it to be resumed.
  auto ended = [](const Result<std::size_t>& n) { return n ? *n == 0 : is(n.error(), ErrEOF); };
  while (headerGot_ < HeaderSize) {
    Result<std::size_t> n = r.read(std::span(header_).subspan(headerGot_));
    if (ended(n)) {
      const Error e = headerGot_ == 0 ? ErrEOF : ErrUnexpectedEOF;
      reset();
      return fail(e);
    }
    if (!n) return fail(n.error());
    // A reader reporting more than it was offered is broken; never trust it past the buffer.
    headerGot_ += std::min(*n, HeaderSize - headerGot_);
    if (headerGot_ < HeaderSize) continue;
    Result<Frame> parsed = parseHeader(header_, maxPayload_, len_);
    if (!parsed) {
      reset();
      return parsed;
    }
    frame_ = std::move(*parsed);
  }
  while (payloadGot_ < len_) {
    // Memory follows the bytes received: the buffer grows a chunk at a time,
    // however much the header announced.
    // A remainder of at most a quarter chunk joins the chunk before it: a
    // payload just over a chunk (a 64 KiB envelope) is then one buffer, not
    // a second growth that copies the first chunk.
    if (payloadGot_ == frame_.Payload.size()) {
      std::size_t rest = len_ - payloadGot_;
      std::size_t grow = rest <= PayloadReadChunk + PayloadReadChunk / 4 ? rest : PayloadReadChunk;
      frame_.Payload.resize(payloadGot_ + grow);
    }
    Result<std::size_t> n = r.read(std::span(frame_.Payload).subspan(payloadGot_));
    if (ended(n)) {
      // The header was complete, so this end is inside the frame: never a clean end.
      reset();
      return fail(ErrUnexpectedEOF);
    }
    if (!n) return fail(n.error());
    payloadGot_ += std::min(*n, frame_.Payload.size() - payloadGot_);
  }
  Frame out = std::move(frame_);
  reset();
  return out;
}

}  // namespace qim::fabricproto
