// Fabric frames: the unit of every byte exchanged on a fabric QUIC stream.
//
// A frame is a fixed 32-byte big-endian header followed by at most 1 MiB of
// payload; frames follow one another with no padding or checksum:
//
//   0  magic "QIMF"     4  version (1)   5  type    6  flags (2 bytes)
//   8  traffic class    9  reserved (3, written 0, ignored on read)
//   12 stream id (8)    20 sequence (8)  28 payload length (4)   32 payload
//
//   Frame f{.Type = FrameData, .TrafficClass = TrafficClassBulk, .StreamID = 9,
//           .Sequence = 1, .Payload = bytes};
//   if (auto st = WriteFrame(w, f); !st) ...        // validated, then header + payload
//   Result<Frame> in = ReadFrame(r, 0);              // 0: the 1 MiB default limit
//   FrameReader fr(0); fr.read(r);                   // resumes after a deadline
//
// Errors are the sentinels below (testable through wrapping), the byte
// stream's ErrEOF / ErrUnexpectedEOF / ErrShortWrite, or the stream's own.
// After a failed read the stream position is undefined: give the stream up.
//
// Thread-safety: the functions hold no state; a FrameReader belongs to one
// reader at a time. A frame may take more than one write, so concurrent
// writers to one stream must be serialised by the caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/fabricproto/byte_stream.h"
#include "internal/platform/error.h"

namespace qim::fabricproto {

inline constexpr std::uint32_t Magic = 0x51494D46;  // "QIMF"
inline constexpr std::uint8_t Version = 1;
inline constexpr std::size_t HeaderSize = 32;
inline constexpr std::int64_t DefaultMaxPayload = 1048576;
// A payload buffer grows by at most this much (and a last remainder of up to
// a quarter of it) ahead of the bytes received, so an announced length
// commits memory only as its bytes arrive.
inline constexpr std::size_t PayloadReadChunk = 64 * 1024;

// Frame type codes; valid codes are 1 to 14. Other values may be held (and
// are refused by validation).
enum FrameType : std::uint8_t {
  FrameHello = 1,
  FrameAuth = 2,
  FrameSessionReady = 3,
  FrameOpenStream = 4,
  FrameData = 5,
  FrameAck = 6,
  FramePing = 7,
  FramePong = 8,
  FrameRouteUpdate = 9,
  FrameStreamCredit = 10,
  FrameNodePressure = 11,
  FrameCloseStream = 12,
  FrameResetStream = 13,
  FrameGoAway = 14,
};

// Traffic class codes. 0 is "unspecified": valid in a frame (a data frame
// then takes its stream's class) but not for opening a stream.
enum TrafficClass : std::uint8_t {
  TrafficClassControl = 1,
  TrafficClassDNS = 2,
  TrafficClassInteractive = 3,
  TrafficClassReliable = 4,
  TrafficClassBulk = 5,
  TrafficClassDroppable = 6,
};

// One frame. `Flags` is carried end to end and never interpreted (frames this
// system builds carry 0). An empty `Payload` is an absent payload.
struct Frame {
  FrameType Type = FrameType{0};
  std::uint16_t Flags = 0;
  fabricproto::TrafficClass TrafficClass = fabricproto::TrafficClass{0};
  std::uint64_t StreamID = 0;  // 0: the frame belongs to no stream
  std::uint64_t Sequence = 0;  // per stream; the credit count in a stream-credit frame
  std::vector<std::uint8_t> Payload = {};

  bool operator==(const Frame&) const = default;
};

extern const Error ErrInvalidMagic;       // "invalid fabric frame magic"
extern const Error ErrUnsupportedVer;     // "unsupported fabric frame version"
extern const Error ErrUnknownFrameType;   // "unknown fabric frame type"
extern const Error ErrInvalidStreamID;    // "invalid fabric frame stream id"
extern const Error ErrInvalidPayloadLen;  // "invalid fabric frame payload length" (wrapped "%d > %d")
extern const Error ErrUnknownTraffic;     // "unknown fabric traffic class"

// True for the type codes 1 to 14.
bool KnownFrameType(FrameType type);
// True for the class codes 1 to 6 (not 0, although frames may carry it).
bool KnownTrafficClass(fabricproto::TrafficClass cls);
// True for the types that need a non-zero stream id: open stream, data, ack,
// stream credit, close stream, reset stream.
bool requiresStream(FrameType type);

// Checks a frame, the first failing check deciding: unknown type
// (ErrUnknownFrameType); payload longer than `maxPayload` (ErrInvalidPayloadLen
// wrapped "<len> > <limit>"); stream id 0 where one is needed
// (ErrInvalidStreamID); class neither 0 nor known (ErrUnknownTraffic).
// `maxPayload` 0 or less means DefaultMaxPayload.
Status ValidateFrame(const Frame& frame, std::int64_t maxPayload);

// Validates against DefaultMaxPayload, then writes the 32-byte header and,
// when the payload is not empty, the payload. A ByteGatherWriter gets both in
// one gather write; any other writer two writes, each repeated until
// complete. The payload is not copied here. A frame that fails validation
// writes nothing.
Status WriteFrame(ByteWriter& w, const Frame& frame);

// Reads one whole frame: exactly 32 header bytes (ErrEOF when the stream ends
// before the first, ErrUnexpectedEOF inside), then the header checks in order
// magic, version, payload length against `maxPayload` (0 or less: the
// default), type, stream id, class; then the payload into a new buffer that
// grows by PayloadReadChunk (see there) as bytes arrive. The length is checked before any
// payload byte is read or allocated. The reserved bytes are ignored.
Result<Frame> ReadFrame(ByteReader& r, std::int64_t maxPayload);

// ReadFrame that can be resumed: a stream error other than the end of the
// stream (a read deadline, say) keeps the bytes read so far, and the next
// `read` continues the same frame. The end of the stream and a bad header
// are final for that frame: the reader starts afresh with the next call.
class FrameReader {
 public:
  explicit FrameReader(std::int64_t maxPayload) : maxPayload_(maxPayload) {}
  Result<Frame> read(ByteReader& r);
  // True while part of a frame has been read.
  bool midFrame() const { return headerGot_ > 0; }

 private:
  void reset();

  std::int64_t maxPayload_;
  std::array<std::uint8_t, HeaderSize> header_{};
  std::size_t headerGot_ = 0;
  std::uint32_t len_ = 0;
  std::size_t payloadGot_ = 0;
  Frame frame_;
};

// The 32-byte header of `frame` with the payload length `payloadLen`.
std::array<std::uint8_t, HeaderSize> writeHeader(const Frame& frame, std::uint32_t payloadLen);

// Parses and checks a header as ReadFrame does; on success returns the frame
// fields (empty payload) and stores the announced length in `payloadLen`.
Result<Frame> parseHeader(std::span<const std::uint8_t, HeaderSize> header, std::int64_t maxPayload,
                          std::uint32_t& payloadLen);

}  // namespace qim::fabricproto
