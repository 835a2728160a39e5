// Shared plumbing of this package's record codecs (not part of its API).
//
// A record lists its fields once, in a `fields(record, visitor)` template in
// its .cc file; the same list drives writing and reading, so key order and
// omission rules cannot drift apart between the two directions:
//
//   template <detail::RecordOf<Rec> R, class V> static void fields(R& r, V& v) {
//     v("route_id", r.RouteID);
//     v.omitempty("route_version", r.RouteVersion);
//   }
//   void write_json(json::Writer& w, const Rec& r) { writeFields(w, r); }
//   Status read_json(const json::Value& v, Rec& r, const json::Scope& at) {
//     return readFields(v, r, at, "Rec");
//   }
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/json.h"

namespace qim::mesh::detail {

// `R` is the record `T`, const (writing) or not (reading).
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Writes a list of texts as Go writes a []string that is nil when empty.
void writeTextListOrNull(json::Writer& w, const std::vector<std::string>& list);

class FieldWriter {
 public:
  explicit FieldWriter(json::ObjectWriter& o) : o_(o) {}
  template <class T>
  void operator()(std::string_view key, const T& v) {
    o_.field(key, v);
  }
  // Left out when false, 0, empty text or an empty list.
  template <class T>
  void omitempty(std::string_view key, const T& v) {
    o_.field_omitempty(key, v);
  }
  // Always written; an empty list as null.
  void nullable(std::string_view key, const std::vector<std::string>& v) {
    o_.field_with(key, [&](json::Writer& w) { writeTextListOrNull(w, v); });
  }
  // Left out when empty; otherwise the exact bytes, never compacted or re-escaped.
  void verbatim(std::string_view key, const json::Raw& v) {
    if (!v.empty()) o_.field_with(key, [&](json::Writer& w) { w.verbatim(v.bytes); });
  }

 private:
  json::ObjectWriter& o_;
};

class FieldReader {
 public:
  explicit FieldReader(json::ObjectReader& o) : o_(o) {}
  template <class T>
  void operator()(std::string_view key, T& v) {
    o_.get(key, v);
  }
  template <class T>
  void omitempty(std::string_view key, T& v) {
    o_.get(key, v);
  }
  void nullable(std::string_view key, std::vector<std::string>& v) { o_.get(key, v); }
  void verbatim(std::string_view key, json::Raw& v) { o_.get(key, v); }

 private:
  json::ObjectReader& o_;
};

template <class R>
void writeFields(json::Writer& w, const R& r) {
  json::ObjectWriter o(w);
  FieldWriter v(o);
  fields(r, v);
}

// `record`: the record's name in decode errors ("ProductionEnvelope"); its Go
// type is "mesh.<record>".
template <class R>
Status readFields(const json::Value& value, R& r, const json::Scope& at, std::string_view record) {
  const std::string goType = "mesh." + std::string(record);
  json::ObjectReader o(value, at, record, goType);
  FieldReader v(o);
  fields(r, v);
  return o.finish();
}

}  // namespace qim::mesh::detail
