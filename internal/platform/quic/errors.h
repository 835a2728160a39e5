// Error values of the QUIC layer.
//
// Every error a Connection or Stream operation returns is tested with
// qim::is against one of the sentinels below; the message carries the detail
// (codes, reasons, the TLS failure). The structured form of a connection's end
// is CloseInfo, read with Connection::close_info().
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/error.h"

namespace qim::platform::quic {

// A stream read/write deadline passed. Such errors also satisfy
// qim::is(err, qim::ErrDeadlineExceeded). The stream stays usable: set a new
// deadline and call again.
inline const Error ErrDeadline = Error::sentinel("quic deadline exceeded");
// The peer finished its sending side and every byte has been read.
inline const Error ErrEOF = Error::sentinel("EOF");
// read_exact: the stream ended after some but not all of the bytes.
inline const Error ErrUnexpectedEOF = Error::sentinel("unexpected EOF");
// The peer reset its sending side (RESET_STREAM) or asked us to stop sending
// (STOP_SENDING). The message carries the application code.
inline const Error ErrStreamReset = Error::sentinel("quic stream reset by peer");
// This side cancelled the direction used (cancel_read / cancel_write).
inline const Error ErrStreamCanceled = Error::sentinel("quic stream canceled");
// Write after close_write.
inline const Error ErrStreamClosed = Error::sentinel("quic stream closed");
// The connection was closed with an application code, by the peer or locally.
// The message reads "quic application close (remote|local): code N: reason".
inline const Error ErrApplicationClose = Error::sentinel("quic application close");
// Nothing was received for the idle time-out.
inline const Error ErrIdleTimeout =
    Error::sentinel("quic idle timeout: no recent network activity");
// The handshake failed; the message says why (TLS alert, certificate check,
// ALPN, time-out).
inline const Error ErrHandshake = Error::sentinel("quic handshake failed");
// The listener refused the handshake for capacity (CONNECTION_REFUSED), or
// gave an established connection's place to a newcomer with that code: it
// is full, not broken. Such errors satisfy ErrHandshake (or ErrTransport)
// too; a caller that tells capacity from failure tests this one first.
inline const Error ErrCapacityRefused = Error::sentinel("quic connection refused for capacity");
// Certificate pinning failures; wrapped in ErrHandshake.
inline const Error ErrPeerCertMissing = Error::sentinel("quic peer certificate missing");
inline const Error ErrPeerCertMismatch =
    Error::sentinel("quic peer certificate fingerprint mismatch");
// Any other transport failure (protocol violation, stateless reset, refused).
inline const Error ErrTransport = Error::sentinel("quic transport error");
// The endpoint the connection belongs to was closed.
inline const Error ErrEndpointClosed = Error::sentinel("quic endpoint closed");

// How a connection ended.
struct CloseInfo {
  enum class Kind {
    kNone,            // still open
    kApplication,     // CONNECTION_CLOSE with an application code
    kTransport,       // transport error code (or a local library error)
    kIdleTimeout,     // idle time-out
    kHandshake,       // handshake failure or time-out
    kEndpointClosed,  // the local endpoint was closed
  };
  Kind kind = Kind::kNone;
  bool remote = false;  // the peer ended it
  uint64_t code = 0;    // application or transport code
  std::string reason;
};

}  // namespace qim::platform::quic
