// Shared plumbing of the record codecs of this package (not part of its API).
//
// Each record lists its fields once, in a `fields(record, visitor)` function
// in its .cc file; the same list drives writing and reading, so key order and
// omission rules cannot drift apart between the two directions.
#pragma once

#include <string_view>

#include "internal/platform/json.h"

namespace qim::client::detail {

// The record name Go's decoder prints in field errors: "client.X" -> "X".
constexpr std::string_view record_name(std::string_view go_type) {
  const auto dot = go_type.rfind('.');
  return dot == std::string_view::npos ? go_type : go_type.substr(dot + 1);
}

class FieldWriter {
 public:
  explicit FieldWriter(json::ObjectWriter& o) : o_(o) {}
  template <class T>
  void operator()(std::string_view key, const T& v) {
    o_.field(key, v);
  }
  // Left out when false, 0, empty text, absent, or an empty list or map;
  // times are always written.
  template <class T>
  void omitempty(std::string_view key, const T& v) {
    o_.field_omitempty(key, v);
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
    (*this)(key, v);
  }

 private:
  json::ObjectReader& o_;
};

// Writes `r` as a JSON object through its field list.
template <class R>
void write_record(json::Writer& w, const R& r) {
  json::ObjectWriter o(w);
  FieldWriter f(o);
  fields(r, f);
}

// Reads an object into `r` through its field list (null leaves `r` as it is).
template <class R>
Status read_record(const json::Value& v, R& r, const json::Scope& at) {
  json::ObjectReader o(v, at, record_name(R::kGoType), R::kGoType);
  FieldReader f(o);
  fields(r, f);
  return o.finish();
}

}  // namespace qim::client::detail

// Defines write_json/read_json of a record through its `fields` list.
#define QIM_CLIENT_RECORD_CODEC(R)                                              \
  void write_json(json::Writer& w, const R& r) { detail::write_record(w, r); } \
  Status read_json(const json::Value& v, R& r, const json::Scope& at) {        \
    return detail::read_record(v, r, at);                                      \
  }

// Opens the field list of record T, for const (writing) and mutable (reading)
// use alike.
#define QIM_CLIENT_FIELDS(T) \
  template <class R, class F> \
    requires std::same_as<std::remove_const_t<R>, T> \
  void fields(R& r, F& f)
