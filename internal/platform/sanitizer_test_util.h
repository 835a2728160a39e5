// Upper bounds of test waits, scaled for sanitizer builds.
//
// A test that waits "at most 10 s" for something the code does in
// milliseconds gives a slow build the same margin only if the bound grows with
// the build's slowdown: ThreadSanitizer runs this code 5 to 15 times slower
// (more on a loaded machine: each thread start waits for the new thread to
// run, and a first QUIC handshake alone can take seconds), AddressSanitizer
// two to three times. Scale the bound or the window, never what the test
// checks.
//
//   constexpr auto kWait = sanitizer::sanitizerScaled(10s);
//   ASSERT_TRUE(log.waitFor("done", kWait));
#pragma once

#include <chrono>

namespace qim::sanitizer {

#if defined(__SANITIZE_THREAD__)
inline constexpr int kSanitizerSlowdown = 10;
#elif defined(__SANITIZE_ADDRESS__)
inline constexpr int kSanitizerSlowdown = 3;
#else
inline constexpr int kSanitizerSlowdown = 1;
#endif

// `d` times the build's slowdown: an upper bound of a wait, not a speed.
template <class Rep, class Period>
constexpr std::chrono::duration<Rep, Period> sanitizerScaled(std::chrono::duration<Rep, Period> d) {
  return d * kSanitizerSlowdown;
}

}  // namespace qim::sanitizer
