// The properties every input CanonicalJSON accepts must hold, shared by the
// AFL++ harness and the randomised unit test: the canonical form is itself
// accepted and canonicalises to itself, it holds no insignificant whitespace
// and no raw control character (so a verifier and a signer can never
// disagree on the bytes), and the platform JSON reader with its generic
// writer, which follow the same rules, agree on acceptance and on the bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/authority/canonical_json.h"
#include "internal/platform/json.h"

namespace qim::fuzz {

// The same value re-encoded by the platform's reader and generic writer.
inline std::optional<std::string> platformCanonicalForm(std::string_view in) {
  auto doc = json::Document::parse(in, {.strict = true});
  if (!doc) return std::nullopt;
  json::Writer w;
  json::write_generic(w, doc->root());
  auto text = w.finish();
  if (!text) return std::nullopt;
  return *text;
}

// Empty when the properties hold for `in`, else the one that broke.
inline std::string canonicalJSONFault(std::string_view in) {
  auto once = authority::CanonicalJSON(in);
  auto other = in.empty() ? std::nullopt : platformCanonicalForm(in);
  if (once.has_value() != other.has_value() || (once && *once != *other)) {
    return "canonical JSON and the platform writer disagree";
  }
  if (!once) return {};
  auto twice = authority::CanonicalJSON(*once);
  if (!twice || *twice != *once) return "canonical form is not a fixed point";
  bool inString = false, escaped = false;
  for (unsigned char c : *once) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      } else if (c < 0x20) {
        return "raw control character in the canonical form";
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      return "white space in the canonical form";
    }
  }
  return {};
}

}  // namespace qim::fuzz
