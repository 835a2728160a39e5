// Deterministic hostile inputs for the robustness tests of decoders: valid
// encodings with random damage (bit flips, truncation, extension, splices,
// repeated sections, integer fields set to 0 / 1 / the maximum / just past
// the end of the input) and plain random bytes.
//
//   Mutator m(0x51494d46);                       // fixed seed: failures replay
//   for (int i = 0; i < 20000; ++i) {
//     std::vector<std::uint8_t> in = m.next(seeds);
//     auto r = decode(in);                        // must succeed or fail, never crash
//   }
//
// Integer fields are written big-endian (every binary format of this system
// is), at a random offset or, more often, at one of the `fields` offsets the
// test names (say, a length field), so the decoder's bound checks are hit
// far more often than by chance.
//
// Thread-safety: none; one test at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qim::fuzz {

// An integer field of a format: its offset and width in bytes (1, 2, 4, 8).
struct MutationField {
  std::size_t Offset = 0;
  std::size_t Width = 4;
};

class Mutator {
 public:
  explicit Mutator(std::uint64_t seed) : rng_(seed) {}

  // One input: every eighth plain random bytes (up to 64), otherwise a seed
  // with 1 to 4 mutations. `seeds` must not be empty.
  std::vector<std::uint8_t> next(std::span<const std::vector<std::uint8_t>> seeds,
                                 std::span<const MutationField> fields = {}) {
    if (below(8) == 0) return randomBytes(below(65));
    std::vector<std::uint8_t> in = seeds[below(seeds.size())];
    const std::size_t edits = 1 + below(4);
    for (std::size_t e = 0; e < edits; ++e) mutate(in, seeds, fields);
    return in;
  }

  // The same for text formats.
  std::string nextText(std::span<const std::vector<std::uint8_t>> seeds,
                       std::span<const MutationField> fields = {}) {
    auto in = next(seeds, fields);
    return {in.begin(), in.end()};
  }

  // A value below `n` (n > 0).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }

  std::vector<std::uint8_t> randomBytes(std::size_t n) {
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng_());
    return out;
  }

 private:
  void mutate(std::vector<std::uint8_t>& in, std::span<const std::vector<std::uint8_t>> seeds,
              std::span<const MutationField> fields) {
    switch (below(9)) {
      case 0:  // flip one bit
        if (!in.empty()) in[below(in.size())] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1: {  // an edge byte value
        static constexpr std::uint8_t edges[] = {0x00, 0x01, 0x7f, 0x80, 0xff, 0xfe, '"', '\\', '{', '['};
        if (!in.empty()) in[below(in.size())] = edges[below(std::size(edges))];
        break;
      }
      case 2:  // truncate
        in.resize(in.empty() ? 0 : below(in.size()));
        break;
      case 3: {  // extend with random bytes
        auto tail = randomBytes(1 + below(16));
        in.insert(in.end(), tail.begin(), tail.end());
        break;
      }
      case 4: {  // insert or erase a few bytes inside
        if (in.empty()) break;
        std::size_t pos = below(in.size());
        if (below(2) == 0) {
          auto mid = randomBytes(1 + below(8));
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos), mid.begin(), mid.end());
        } else {
          std::size_t n = std::min<std::size_t>(1 + below(8), in.size() - pos);
          in.erase(in.begin() + static_cast<std::ptrdiff_t>(pos),
                   in.begin() + static_cast<std::ptrdiff_t>(pos + n));
        }
        break;
      }
      case 5: {  // splice: a prefix of this input, a suffix of another seed
        const auto& other = seeds[below(seeds.size())];
        std::size_t cut = in.empty() ? 0 : below(in.size() + 1);
        std::size_t from = other.empty() ? 0 : below(other.size() + 1);
        in.resize(cut);
        in.insert(in.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        break;
      }
      case 6: {  // repeat a section in place
        if (in.empty()) break;
        std::size_t pos = below(in.size());
        std::size_t n = 1 + below(std::min<std::size_t>(in.size() - pos, 64));
        std::vector<std::uint8_t> section(in.begin() + static_cast<std::ptrdiff_t>(pos),
                                          in.begin() + static_cast<std::ptrdiff_t>(pos + n));
        std::size_t times = 1 + below(3);
        for (std::size_t t = 0; t < times; ++t)
          in.insert(in.begin() + static_cast<std::ptrdiff_t>(pos + n), section.begin(), section.end());
        break;
      }
      default: {  // an integer field set to an edge value (named fields twice as often)
        MutationField f{.Offset = in.empty() ? 0 : below(in.size()),
                        .Width = std::size_t{1} << below(4)};
        if (!fields.empty() && below(3) != 0) f = fields[below(fields.size())];
        setField(in, f);
        break;
      }
    }
  }

  void setField(std::vector<std::uint8_t>& in, MutationField f) {
    if (f.Offset + f.Width > in.size()) return;
    const std::uint64_t max = f.Width >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * f.Width)) - 1;
    const std::uint64_t rest = in.size() - f.Offset - f.Width;  // bytes after the field
    std::uint64_t v = 0;
    switch (below(8)) {
      case 0: v = 0; break;
      case 1: v = 1; break;
      case 2: v = max; break;
      case 3: v = max / 2 + 1; break;  // the sign bit
      case 4: v = rest + 1; break;     // just past the end
      case 5: v = rest; break;         // exactly to the end
      case 6: v = rest > 0 ? rest - 1 : 0; break;
      default: v = rng_(); break;
    }
    v &= max;
    for (std::size_t i = 0; i < f.Width; ++i)
      in[f.Offset + i] = static_cast<std::uint8_t>(v >> (8 * (f.Width - 1 - i)));
  }

  std::mt19937_64 rng_;
};

inline std::vector<std::uint8_t> bytesOfText(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace qim::fuzz
