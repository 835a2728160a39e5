/*
 * Builds errors as shared immutable nodes, so that copying an error keeps its identity and
 * wrapping one adds a new node that points to the old.
 */
#include "internal/platform/error.h"

namespace qim {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}})) {}

Error::Error(std::string message, std::vector<Error> causes)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(causes)})) {}

Error Error::wrap(std::string_view detail) const {
  std::string text = message();
  text += ": ";
  text += detail;
  // The copy of this error shares its node, which is what lets is() recognise the sentinel later.
  return Error(std::move(text), {*this});
}

Error Error::wrap(const Error& cause) const {
  std::string text = message();
  text += ": ";
  text += cause.message();
  return Error(std::move(text), {*this, cause});
}

// Searches depth first and stops at the first match; text is not compared.
bool is(const Error& err, const Error& target) {
  if (err.same(target)) return true;
  for (const Error& c : err.causes()) {
    if (is(c, target)) return true;
  }
  return false;
}

Error wrap(std::string_view context, const Error& inner) {
  std::string text(context);
  text += ": ";
  text += inner.message();
  return Error(std::move(text), {inner});
}

}  // namespace qim
