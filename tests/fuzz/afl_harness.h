// The AFL++ persistent-mode entry points, for harnesses built either by
// afl-g++-fast (which defines these macros itself) or by plain g++ with
// -fsanitize-coverage=trace-pc and afl_trace_pc.cc (which does not).
//
// A harness defines `void fuzz_one(std::string_view)` and uses
// QIM_FUZZ_MAIN(); outside AFL the program runs each file named on its
// command line once (or standard input), to replay a corpus or a crash.
#pragma once

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#ifndef __AFL_LOOP
// Supplies a harness with its main function, which replays the files named on the command line or,
// with no arguments, takes test cases from AFL++ in a loop. The fallback macros carry the names
// that AFL++'s own compiler defines, so the same main builds either way. Input lies in memory
// shared with the fuzzer, or in a static 1 MiB buffer filled from standard input when there is
// none. The order matters: start the fork server, fetch the buffer pointer, then read the length
// once in each round.
#define __AFL_FUZZ_INIT()                                  \
  int __afl_sharedmem_fuzzing = 1;                         \
  extern unsigned int* __afl_fuzz_len;                     \
  extern unsigned char* __afl_fuzz_ptr;                    \
  unsigned char __afl_fuzz_alt[1048576];                   \
  unsigned char* __afl_fuzz_alt_ptr = __afl_fuzz_alt
// The shared pointer stays null without a fuzzer and is set up by the runtime during start-up, so
// this is evaluated after __AFL_INIT.
#define __AFL_FUZZ_TESTCASE_BUF (__afl_fuzz_ptr ? __afl_fuzz_ptr : __afl_fuzz_alt_ptr)
// Without shared memory this reads standard input, so every evaluation consumes more of it: use it
// once per round. A failed read returns -1, which is stored as 0xffffffff and turned into length
// 0.
#define __AFL_FUZZ_TESTCASE_LEN                                                       \
  (__afl_fuzz_ptr ? *__afl_fuzz_len                                                   \
                  : (*__afl_fuzz_len = read(0, __afl_fuzz_alt_ptr, 1048576)) == 0xffffffff \
                        ? 0                                                           \
                        : *__afl_fuzz_len)
// The marker strings tell afl-fuzz that the target runs persistently and
// starts its fork server itself.
#define __AFL_LOOP(n)                                                             \
  ({                                                                              \
    static volatile const char* marker __attribute__((used, unused));             \
    marker = "##SIG_AFL_PERSISTENT##";                                            \
    __attribute__((visibility("default"))) int loop(unsigned int) __asm__(       \
        "__afl_persistent_loop");                                                 \
    loop(n);                                                                      \
  })
// Work done before this point happens once and is inherited by each forked child. The asm label
// binds the local declaration to the runtime's C symbol, free of C++ name mangling.
#define __AFL_INIT()                                                              \
  do {                                                                            \
    static volatile const char* marker __attribute__((used, unused));             \
    marker = "##SIG_AFL_DEFER_FORKSRV##";                                         \
    __attribute__((visibility("default"))) void init(void) __asm__("__afl_manual_init"); \
    init();                                                                       \
  } while (0)
#endif

// Define it at global scope. The view is valid only during the call, as the buffer is reused for
// the next input, and static state survives from one call to the next. There is no return value,
// so a broken property has to be reported by crashing, for example with abort.
void fuzz_one(std::string_view input);

// Expand once per program, at global scope. After 100000 rounds the process ends and the fork
// server starts another, which limits how far leaks and leftover state can build up.
#define QIM_FUZZ_MAIN()                                                              \
  extern "C" {                                                                       \
  __AFL_FUZZ_INIT();                                                                 \
  }                                                                                  \
  int main(int argc, char** argv) {                                                  \
    if (argc > 1) {                                                                  \
      for (int i = 1; i < argc; ++i) {                                               \
        std::ifstream f(argv[i], std::ios::binary);                                  \
        fuzz_one(std::string((std::istreambuf_iterator<char>(f)),                    \
                             std::istreambuf_iterator<char>()));                     \
      }                                                                              \
      return 0;                                                                      \
    }                                                                                \
    __AFL_INIT();                                                                    \
    unsigned char* buf = __AFL_FUZZ_TESTCASE_BUF;                                    \
    while (__AFL_LOOP(100000)) {                                                     \
      fuzz_one(std::string_view(reinterpret_cast<const char*>(buf), __AFL_FUZZ_TESTCASE_LEN)); \
    }                                                                                \
    return 0;                                                                        \
  }
