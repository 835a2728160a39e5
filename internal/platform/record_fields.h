// Field-list codecs for plain records, shared by every package with wire
// records.
//
// A record lists its fields once, in a `fields(record, visitor)` template; the
// same list drives writing and reading, so key order and omission rules
// cannot drift apart between the two directions:
//
//   template <records::RecordOf<Rec> R, class V> void fields(R& r, V& v) {
//     v("route_id", r.RouteID);
//     v.omitempty("route_version", r.RouteVersion);
//   }
//   void write_json(json::Writer& w, const Rec& r) { records::write_record(w, r); }
//   Status read_json(const json::Value& v, Rec& r, const json::Scope& at) {
//     return records::read_record(v, r, at, "Rec", "pkg.Rec");
//   }
//
// Thread-safety: stateless helpers; a reader or writer belongs to one call.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "internal/platform/json.h"

namespace qim::records {

// `R` is the record `T`, const (writing) or not (reading).
template <class R, class T>
concept RecordOf = std::same_as<std::remove_const_t<R>, T>;

// Writes a list of texts as Go writes a []string that is nil when empty.
inline void writeTextListOrNull(json::Writer& w, const std::vector<std::string>& list) {
  if (list.empty()) {
    w.null();
    return;
  }
  json::write_value(w, list);
}

class FieldWriter {
 public:
  explicit FieldWriter(json::ObjectWriter& o) : o_(o) {}
  template <class T>
  void operator()(const json::MemberKey& key, const T& v) {
    o_.field(key, v);
  }
  // Left out when false, 0, empty text, absent, or an empty list or map;
  // times are always written.
  template <class T>
  void omitempty(const json::MemberKey& key, const T& v) {
    o_.field_omitempty(key, v);
  }
  // Always written; an empty list as null.
  void nullable(const json::MemberKey& key, const std::vector<std::string>& v) {
    o_.field_with(key, [&](json::Writer& w) { writeTextListOrNull(w, v); });
  }
  // Left out when empty; otherwise the exact bytes, never compacted or re-escaped.
  void verbatim(const json::MemberKey& key, const json::Raw& v) {
    if (!v.empty()) o_.field_with(key, [&](json::Writer& w) { w.verbatim(v.bytes); });
  }

 private:
  json::ObjectWriter& o_;
};

// Reads an object's members into fields with Go's rules (as
// json::ObjectReader does): a key matches a field exactly or under ASCII case
// folding, every matching member is applied in document order, null objects
// read as empty, and the error reported is the one at the earliest position.
//
// Large configurations hold thousands of small records, so the member keys
// are collected once per object and matched as plain text, and the key path
// of a field is only spelled out when its value fails to decode (the value is
// then decoded again with the full path, which gives the same error).
class FieldReader {
 public:
  FieldReader(const json::Value& v, const json::Scope& at, std::string_view record,
              std::string_view go_type)
      : at_(at), record_(record) {
    if (v.is_null()) return;
    if (v.kind() != json::Kind::Object) {
      err_.emplace(v.offset(), json::type_error(json::kind_name(v.kind()), at, go_type));
      return;
    }
    members_.reserve(v.size());
    for (const json::Member& m : v.members()) {
      std::string_view raw = m.key.raw();
      Key k{raw.substr(1, raw.size() - 2), {}, m.value};
      if (k.text.find('\\') != std::string_view::npos) {
        // Escapes in a key: match its decoded text.
        k.decoded = m.key.as_string().value_or(std::string());
        k.text = {};
      }
      members_.push_back(std::move(k));
    }
  }

  template <class T>
  void operator()(std::string_view key, T& out) {
    for (const Key& m : members_) {
      std::string_view text = m.decoded.empty() ? m.text : std::string_view(m.decoded);
      if (text.size() != key.size() || !(text == key || fold_equal(text, key))) continue;
      if (json::decode(m.value, out, json::Scope{record_, {}})) continue;
      Status st = json::decode(m.value, out, at_.member(record_, key));
      note(m.value.offset(), st ? Error("json: decode failed") : st.error());
    }
  }
  template <class T>
  void omitempty(std::string_view key, T& v) {
    (*this)(key, v);
  }
  void nullable(std::string_view key, std::vector<std::string>& v) { (*this)(key, v); }
  void verbatim(std::string_view key, json::Raw& v) { (*this)(key, v); }

  Status finish() const {
    if (err_) return fail(err_->second);
    return ok();
  }

 private:
  struct Key {
    std::string_view text;
    std::string decoded;
    json::Value value;
  };

  static bool fold_equal(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

  void note(size_t offset, Error err) {
    if (!err_ || offset < err_->first) err_.emplace(offset, std::move(err));
  }

  const json::Scope& at_;
  std::string_view record_;
  std::vector<Key> members_;
  std::optional<std::pair<size_t, Error>> err_;
};

// Writes `r` as a JSON object through its field list.
template <class R>
void write_record(json::Writer& w, const R& r) {
  json::ObjectWriter o(w);
  FieldWriter f(o);
  fields(r, f);
}

// Reads an object into `r` through its field list (null leaves `r` as it is).
// `record` names the record in field errors ("HeartbeatResponse"), `go_type`
// in a wrong-kind error ("client.HeartbeatResponse").
template <class R>
Status read_record(const json::Value& v, R& r, const json::Scope& at, std::string_view record,
                   std::string_view go_type) {
  FieldReader f(v, at, record, go_type);
  fields(r, f);
  return f.finish();
}

}  // namespace qim::records
