// Shared plumbing of this package's record codecs (not part of its API): the
// field-list codecs of internal/platform/record_fields.h, with Go types named
// "mesh.<record>":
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

#include <string>
#include <string_view>

#include "internal/platform/record_fields.h"

namespace qim::mesh::detail {

using records::FieldReader;
using records::FieldWriter;
using records::RecordOf;
using records::writeTextListOrNull;

template <class R>
void writeFields(json::Writer& w, const R& r) {
  records::write_record(w, r);
}

// `record`: the record's name in decode errors ("ProductionEnvelope"); its Go
// type is "mesh.<record>".
template <class R>
Status readFields(const json::Value& value, R& r, const json::Scope& at, std::string_view record) {
  const std::string goType = "mesh." + std::string(record);
  return records::read_record(value, r, at, record, goType);
}

}  // namespace qim::mesh::detail
