// AFL++ harness for the mesh configuration decoders (built only by
// scripts/fuzz); what they are is in mesh_config_inputs.h.
#include <string_view>

#include "tests/fuzz/afl_harness.h"
#include "tests/fuzz/mesh_config_inputs.h"

void fuzz_one(std::string_view in) { qim::fuzz::decodeMeshConfigInputs(in); }

QIM_FUZZ_MAIN()
