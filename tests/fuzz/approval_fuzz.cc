// AFL++ harness for the enrollment approval decoders (built only by
// scripts/fuzz); what they are is in approval_inputs.h.
#include <string_view>

#include "tests/fuzz/afl_harness.h"
#include "tests/fuzz/approval_inputs.h"

void fuzz_one(std::string_view in) { qim::fuzz::decodeApprovalInputs(in); }

QIM_FUZZ_MAIN()
