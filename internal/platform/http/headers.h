// HTTP header fields: an ordered list of (name, value) with case-insensitive
// lookup, as Go's http.Header is used (names kept as received).
//
// Thread-safety: a value type; no internal locking.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qim::platform::http {

// ASCII case-insensitive equality, for header names and tokens.
bool iequals(std::string_view a, std::string_view b);

// The elements of a comma-separated field value, without the blanks (space,
// tab) around them; empty elements are left out, as list syntax has it.
std::vector<std::string_view> list_elements(std::string_view value);
// Whether one of those elements is `token`, compared as iequals does.
bool has_token(std::string_view value, std::string_view token);

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value of `name`, or nullopt.
  std::optional<std::string_view> find(std::string_view name) const;
  // The first value of `name`, or "" (Go's Header.Get).
  std::string get(std::string_view name) const { return std::string(find(name).value_or("")); }
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return find(name).has_value(); }

  // Replaces every value of `name` with `value`, keeping the first position.
  void set(std::string_view name, std::string_view value);
  void add(std::string_view name, std::string_view value);
  void del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace qim::platform::http
