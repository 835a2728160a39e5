#pragma once

// How many times longer tests give work to finish in a sanitizer build than
// in a plain one. A wait or a window sized for the plain build is multiplied
// by it; what the test checks at the end stays the same. ThreadSanitizer runs
// code five to fifteen times slower (a first QUIC handshake alone can take
// seconds), AddressSanitizer about two to three times.
namespace qim::sanitizer {

inline constexpr int kSanitizerSlowdown =
#if defined(__SANITIZE_THREAD__)
    10;
#elif defined(__SANITIZE_ADDRESS__)
    3;
#else
    1;
#endif

}  // namespace qim::sanitizer
