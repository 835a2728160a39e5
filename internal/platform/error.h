// Error values: a message, the errors it wraps, and identity for sentinel tests.
//
// Errors are plain values. A sentinel is an Error created once (usually an
// `inline const` in a header) and compared by identity: every copy of it, and
// every error that wraps it at any depth, satisfies `qim::is(err, sentinel)`.
//
//   inline const Error ErrRouteNotFound = Error::sentinel("mesh synthetic route not found");
//   return fail(ErrRouteNotFound.wrap("route_id=r1"));      // "mesh synthetic route not found: route_id=r1"
//   return fail(wrap("enroll node", inner));                 // "enroll node: <inner>", is(inner)
//
// Thread-safety: Error is immutable after construction; copies may be used
// from any thread.
#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qim {

class Error {
 public:
  // A plain error with the given text and no wrapped errors.
  explicit Error(std::string message);
  // An error with the given text that wraps `causes` (tested by `is`).
  Error(std::string message, std::vector<Error> causes);

  // Same as the constructor; names the intent of a package-level constant.
  static Error sentinel(std::string message) { return Error(std::move(message)); }

  // "<this>: <detail>", wrapping this error.
  [[nodiscard]] Error wrap(std::string_view detail) const;
  // "<this>: <cause text>", wrapping both this error and `cause`.
  [[nodiscard]] Error wrap(const Error& cause) const;

  const std::string& message() const { return node_->message; }
  const std::vector<Error>& causes() const { return node_->causes; }

  // Identity, not text: two errors with equal messages are different errors.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
  };
  std::shared_ptr<const Node> node_;
};

// True when `err` is `target` or wraps it at any depth.
bool is(const Error& err, const Error& target);

// "<context>: <inner text>", wrapping `inner`.
Error wrap(std::string_view context, const Error& inner);

// A plain error from a fmt format string.
template <typename... Args>
Error errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status ok() { return {}; }

}  // namespace qim

template <>
struct fmt::formatter<qim::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const qim::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
