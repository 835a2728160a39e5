// AFL++ harness for CanonicalJSON (built only by scripts/fuzz).
//
// Besides "never crash", it checks two properties of every accepted input:
// the canonical form is itself accepted and canonicalises to itself, and it
// holds no insignificant whitespace and no raw control character (so a
// verifier and a signer can never disagree on the bytes). It also runs the
// platform JSON reader and generic writer, which follow the same rules, and
// aborts where the two disagree on acceptance or on the bytes.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/authority/canonical_json.h"
#include "internal/platform/json.h"
#include "tests/fuzz/afl_harness.h"

// The same value re-encoded by the platform's reader and generic writer.
std::optional<std::string> platform_form(std::string_view in) {
  auto doc = qim::json::Document::parse(in, {.strict = true});
  if (!doc) return std::nullopt;
  qim::json::Writer w;
  qim::json::write_generic(w, doc->root());
  auto text = w.finish();
  if (!text) return std::nullopt;
  return *text;
}

void fuzz_one(std::string_view in) {
  auto once = qim::authority::CanonicalJSON(in);
  auto other = in.empty() ? std::nullopt : platform_form(in);
  if (once.has_value() != other.has_value() || (once && *once != *other)) {
    std::fprintf(stderr, "canonical JSON and the platform writer disagree\n");
    std::abort();
  }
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
