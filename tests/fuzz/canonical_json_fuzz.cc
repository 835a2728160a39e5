// AFL++ harness for CanonicalJSON (built only by scripts/fuzz): besides
// "never crash", every accepted input holds the properties of
// canonical_json_check.h; a broken one aborts with its name.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tests/fuzz/afl_harness.h"
#include "tests/fuzz/canonical_json_check.h"

void fuzz_one(std::string_view in) {
  if (std::string fault = qim::fuzz::canonicalJSONFault(in); !fault.empty()) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::abort();
  }
}

QIM_FUZZ_MAIN()
