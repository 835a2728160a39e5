// Hostile control-plane replies for the enrollment approval and mesh
// configuration decoders and their signature checks, seeded by the AFL++
// corpus (valid replies, signed and unsigned): each input must decode or
// fail with an error, never crash or trip the sanitizers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "internal/platform/mutation_test_util.h"
#include "tests/fuzz/approval_inputs.h"
#include "tests/fuzz/mesh_config_inputs.h"

namespace qim::node_agent {
namespace {

std::vector<std::vector<std::uint8_t>> corpus(std::string_view dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(QIM_FUZZ_CORPUS) / dir))
    files.push_back(e.path());
  std::sort(files.begin(), files.end());  // the directory's order is not fixed
  std::vector<std::vector<std::uint8_t>> seeds;
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return seeds;
}

TEST(SignedInputsFuzz, HostileRepliesDecodeOrFailCleanly) {
  struct Case {
    std::string_view corpus;
    void (*decode)(std::string_view);
    int iterations;
  };
  const Case cases[] = {{"approval", fuzz::decodeApprovalInputs, 4000},
                        {"mesh_config", fuzz::decodeMeshConfigInputs, 3000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.corpus);
    const auto seeds = corpus(c.corpus);
    ASSERT_FALSE(seeds.empty());
    for (const auto& s : seeds) c.decode(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
    fuzz::Mutator m(0x6a6f696e);
    for (int iter = 0; iter < c.iterations; ++iter) c.decode(m.nextText(seeds));
  }
}

}  // namespace
}  // namespace qim::node_agent
