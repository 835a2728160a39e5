// AFL++ harness for CanonicalJSON (built only by scripts/fuzz).
//
// Besides "never crash", it checks two properties of every accepted input:
// the canonical form is itself accepted and canonicalises to itself, and it
// holds no insignificant whitespace and no raw control character (so a
// verifier and a signer can never disagree on the bytes).
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "internal/authority/canonical_json.h"
#include "tests/fuzz/afl_harness.h"

void fuzz_one(std::string_view in) {
  auto once = qim::authority::CanonicalJSON(in);
  if (!once) return;
  auto twice = qim::authority::CanonicalJSON(*once);
  if (!twice || *twice != *once) {
    std::fprintf(stderr, "canonical form is not a fixed point\n");
    std::abort();
  }
  bool in_string = false, escaped = false;
  for (unsigned char c : *once) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      else if (c < 0x20) std::abort();
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      std::abort();
    }
  }
}

QIM_FUZZ_MAIN()
