// Shared plumbing of the record codecs of this package (not part of its API):
// the field-list codecs of internal/platform/record_fields.h, with the
// record's name and Go type taken from its `kGoType`.
#pragma once

#include <string_view>

#include "internal/platform/record_fields.h"

namespace qim::client::detail {

using records::FieldReader;
using records::FieldWriter;

// The record name Go's decoder prints in field errors: "client.X" -> "X".
constexpr std::string_view record_name(std::string_view go_type) {
  const auto dot = go_type.rfind('.');
  return dot == std::string_view::npos ? go_type : go_type.substr(dot + 1);
}

// Writes `r` as a JSON object through its field list.
template <class R>
void write_record(json::Writer& w, const R& r) {
  records::write_record(w, r);
}

// Reads an object into `r` through its field list (null leaves `r` as it is).
template <class R>
Status read_record(const json::Value& v, R& r, const json::Scope& at,
                   std::string_view record = record_name(R::kGoType),
                   std::string_view go_type = R::kGoType) {
  return records::read_record(v, r, at, record, go_type);
}

}  // namespace qim::client::detail

// Defines write_json/read_json of a record through its `fields` list.
#define QIM_CLIENT_RECORD_CODEC(R)                                             \
  void write_json(json::Writer& w, const R& r) { detail::write_record(w, r); } \
  Status read_json(const json::Value& v, R& r, const json::Scope& at) {        \
    return detail::read_record(v, r, at);                                      \
  }

// Opens the field list of record T, for const (writing) and mutable (reading)
// use alike.
#define QIM_CLIENT_FIELDS(T)       \
  template <class R, class F>      \
  requires records::RecordOf<R, T> \
  void fields(R& r, F& f)
