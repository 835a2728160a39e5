/*
 * Keeps header fields in a plain vector and looks them up by linear scan, comparing names without
 * regard to case. Order and repeated names survive until set() or del() collapses or removes them,
 * and list values are split into views rather than copies.
 */
#include "internal/platform/http/headers.h"

#include <algorithm>

namespace qim::platform::http {

bool iequals(std::string_view a, std::string_view b) {
  // The size check must come first: std::equal is given no end for `b` and would read past a
  // shorter one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The views point into `value`, which must outlive them. "a, ,b" gives "a" and "b".
std::vector<std::string_view> list_elements(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = value.find(',');
    auto item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string_view::npos) return out;
    value.remove_prefix(comma + 1);
  }
}

bool has_token(std::string_view value, std::string_view token) {
  for (auto e : list_elements(value))
    if (iequals(e, token)) return true;
  return false;
}

// The view points into the stored field, so changing the headers can invalidate it; values()
// returns copies instead.
std::optional<std::string_view> Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.push_back(f.value);
  return out;
}

void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return iequals(f.name, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  it->value = std::string(value);
  // Fields up to the first match are kept as they are, later ones only under another name: setting
  // "a" to 9 in A:1, B:2, a:3 leaves A:9, B:2, with the first spelling of the name.
  size_t keep = static_cast<size_t>(it - fields_.begin());
  std::vector<Field> out;
  out.reserve(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i)
    if (i <= keep || !iequals(fields_[i].name, name)) out.push_back(std::move(fields_[i]));
  fields_ = std::move(out);
}

void Headers::add(std::string_view name, std::string_view value) {
  fields_.push_back(Field{std::string(name), std::string(value)});
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

}  // namespace qim::platform::http
