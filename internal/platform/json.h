// JSON in the forms Go's encoding/json reads and writes.
//
// Writing: `Writer` builds compact output (or Go's MarshalIndent form with
// two-space indentation): records in call order, maps sorted by key bytes,
// Go's string escapes (<, >, & as \u003c \u003e \u0026 unless switched off;
// U+2028/U+2029 always escaped; each invalid UTF-8 byte as \ufffd), Go's float
// form (1, 1e-7, 1e+21, 10000000000000000), raw values validated, compacted
// and escaped as Go writes a json.RawMessage. Writers never throw: the first
// error (NaN, an invalid raw value, a year outside [0,9999]) is kept and
// returned by finish().
//
// Reading: `Document::parse` builds a read-only tree over a copy of the input
// (`parse_in_place` over the input itself, for documents dropped at once)
// in which each `Value` knows its exact byte span (`raw()`), so raw values
// can be kept, compared and hashed byte for byte. By default it decodes the
// FIRST value of the input and ignores what follows (Go's json.Decoder);
// `strict` refuses trailing data (json.Unmarshal). Typed accessors return
// errors in Go's texts and never throw.
//
// Records: a record type provides, found by argument-dependent lookup,
//
//   void write_json(json::Writer& w, const Rec& r) {
//     json::ObjectWriter o(w);
//     o.field("status", r.status).field_omitempty("reason", r.reason);
//   }
//   Status read_json(const json::Value& v, Rec& r, const json::Scope& at) {
//     json::ObjectReader o(v, at, "Rec", "client.Rec");
//     o.get("status", r.status).get("reason", r.reason);
//     return o.finish();
//   }
//
// and then `json::marshal(rec)` / `json::unmarshal(body, rec)` work, as do
// fields of type Rec, std::optional<Rec>, std::vector<Rec> and
// std::map<std::string, Rec> inside other records.
//
// Field types and their Go counterparts:
//   std::string, bool, any integer, double        string, bool, intN/uintN, float64
//   qim::Time                                      time.Time (RFC 3339 text)
//   std::optional<T>                               *T (absent: null / omitted)
//   std::vector<T>                                 []T written as [] when empty
//   std::optional<std::vector<T>>                  []T that may be nil (null)
//   std::map<std::string, T>                       map[string]T (sorted keys)
//   std::vector<uint8_t>                           []byte (standard base64 text)
//   json::Raw                                      json.RawMessage (exact bytes)
//   json::Any / json::Object                       any / map[string]any
//
// Decoding rules (Go's): unknown keys are ignored; a key matches a field when
// equal, or equal under ASCII case folding (Go also folds the Kelvin sign and
// long s; we do not); when several keys match, each is applied in document
// order, so the last non-null one wins; null leaves a field as it is; a wrong
// JSON type or a number that does not fit fails, and the error reported is the
// one at the earliest position in the document.
//
// Thread-safety: Writer and ObjectReader are single-threaded; a Document and
// its Values are immutable and may be read from any thread.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "internal/platform/error.h"
#include "internal/platform/time.h"

namespace qim::json {

class Value;
class Writer;

// ---------------------------------------------------------------------------
// Byte-level helpers
// ---------------------------------------------------------------------------

// Appends `s` as a JSON string with Go's escapes (see the file comment).
void append_string(std::string& out, std::string_view s, bool escape_html = true);
// Appends `x` in Go's float64 form; fails on NaN and infinities with
// "json: unsupported value: NaN" (or "+Inf", "-Inf") and appends nothing.
Status append_float(std::string& out, double x);
// Go's json.Compact: validates `src` (one JSON value with optional
// surrounding whitespace), drops insignificant whitespace and, with
// `escape_html`, escapes <, >, &, U+2028 and U+2029 inside strings.
// Errors are Go's syntax texts, e.g. "invalid character 'x' looking for
// beginning of value", "unexpected end of JSON input".
Result<std::string> compact(std::string_view src, bool escape_html = true);
// Go's json.Indent of valid compact or non-compact input: newline plus
// `prefix` and one `indent` per level, "{}" and "[]" stay empty, ": " after
// keys. `src` must be valid JSON (as produced by compact or the Writer).
std::string indent(std::string_view src, std::string_view prefix = "", std::string_view indent = "  ");

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

struct WriterOptions {
  // Go's MarshalIndent(v, "", "  ") form instead of compact output.
  bool indent = false;
  // Escape <, > and & in strings (Go's default; an Encoder may turn it off).
  bool escape_html = true;
};

// A time shown as text (Writer::time_text): its RFC 3339 text, or "" for
// the zero time when `zero_empty`.
struct TimeText {
  Time t;
  bool zero_empty = false;
};

// Builds one JSON value. Calls must nest correctly (key() before each member
// value inside an object); misuse is a programming error caught by asserts in
// debug builds. Never throws; the first error is kept and later calls are
// still accepted (and ignored by finish()).
class Writer {
 public:
  explicit Writer(WriterOptions options = {});

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member (inside an object only).
  void key(std::string_view name);

  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void int64(int64_t v);
  void uint64(uint64_t v);
  // Go's float64 form; NaN and infinities fail the writer.
  void float64(double v);
  // A raw JSON value, as Go writes a json.RawMessage: validated, compacted,
  // HTML-escaped when the writer escapes. Already compact Go output passes
  // unchanged. Empty input writes null (a nil RawMessage). Invalid input
  // fails the writer with "json: error calling MarshalJSON for type
  // json.RawMessage: <syntax error>".
  void raw(std::string_view json);
  // Bytes as standard base64 with padding, in a string.
  void bytes(std::span<const uint8_t> data);
  // RFC 3339 text of `t` (Go's time.Time MarshalJSON); a year outside
  // [0,9999] or a zone hour above 23 fails the writer.
  void time(const Time& t);
  // `t`'s RFC 3339 text (Time::append_rfc3339, any year) as a string,
  // unchecked: for reports that show a time as text rather than encode one.
  void time_text(const Time& t);
  // A TimeText (below).
  void time_text(const TimeText& t);

  // Records an error (the first one is kept).
  void fail(Error err);
  bool ok() const { return !error_.has_value(); }
  const std::optional<Error>& error() const { return error_; }

  // The finished text (indented when asked) or the first error.
  Result<std::string> finish();
  // Room for `n` bytes of output, so a writer that knows about how much it
  // will write (a report written again) grows its buffer once.
  void reserve(size_t n);

  bool escape_html() const { return options_.escape_html; }
  bool indented() const { return options_.indent; }

  // Appends compact JSON text known to be valid and already escaped for a
  // writer that does not escape HTML (the bytes of an Any); escapes HTML
  // characters when this writer does.
  void trusted_raw(std::string_view json);
  // Appends `json` unchanged: text this same kind of writer (compact, the
  // same HTML escaping) made earlier, kept to be written again.
  void encoded(std::string_view json);

  // A member written whole: `key` must need no escapes in any mode (a
  // MemberKey's plain literal), so it is copied unscanned, and key and value
  // go out in one append. What ObjectWriter writes for a plain literal key.
  void plain_key(std::string_view key);
  void plain_member(std::string_view key, bool v);
  void plain_member(std::string_view key, int64_t v);
  void plain_member(std::string_view key, uint64_t v);
  void plain_member(std::string_view key, std::string_view v);
  void plain_member(std::string_view key, const Time& v);
  void plain_member(std::string_view key, const TimeText& v);

  // Appends `json` byte for byte: no compaction, no HTML escaping. For raw
  // values whose bytes are counted or hashed and must travel unchanged (a
  // forwarded envelope's payload). The text is still checked to be one JSON
  // value (strict), and an invalid one fails the writer as raw() does. Empty
  // input writes null.
  void verbatim(std::string_view json);

 private:
  // Whether a value or key about to be written needs a comma first; marks
  // the container as no longer empty.
  bool take_separator();
  void before_value();
  bool begin_raw(std::string_view json);
  // Writes `s` quoted (with its separator, and ':' for a key) when it needs
  // no escapes, in one append; false, with nothing written, otherwise.
  bool plain_quoted(std::string_view s, bool key);
  // A time as time() writes it, after a comma when `comma` and after
  // `plainKey` when one is given.
  void put_time(bool comma, std::string_view plainKey, const Time& t);
  // `t`'s RFC 3339 text at `p` (room for Time::kMaxRFC3339Size bytes); its end.
  char* put_rfc3339(char* p, const Time& t);

  WriterOptions options_;
  std::string out_;
  // Open containers, and whether the next value or key needs a comma first:
  // not at the top, after an opening bracket or after a key; after any
  // value (a closed container too) inside one.
  std::uint32_t depth_ = 0;
  bool comma_ = false;
  std::optional<Error> error_;
  // The texts of the last few times written: a report shows the same few
  // times many times over (its lease times, the zero time).
  struct CachedTime {
    Time t;
    std::uint8_t size = 0;
    char text[40] = {};
  };
  static constexpr std::size_t kCachedTimes = 4;
  CachedTime times_[kCachedTimes];
  std::uint8_t times_used_ = 0;
  std::uint8_t times_next_ = 0;
};

// ---------------------------------------------------------------------------
// Raw and generic values
// ---------------------------------------------------------------------------

// A JSON value kept byte for byte (Go's json.RawMessage). Empty means absent
// and is written as null. As in Go, a received null is kept as the four bytes
// "null" (present but null), which callers may tell apart from a missing key.
struct Raw {
  std::string bytes;

  Raw() = default;
  explicit Raw(std::string b) : bytes(std::move(b)) {}
  bool empty() const { return bytes.empty(); }
  friend bool operator==(const Raw&, const Raw&) = default;
};

// A value in the form Go gives a value decoded into `any` and written back:
// objects with members sorted by key bytes (last duplicate wins), numbers as
// float64, strings re-escaped. Holds compact JSON text; default is nil
// (written as null, "empty" for omitempty).
class Any {
 public:
  Any() = default;

  // Encodes `v` now with the generic writer (records, strings, numbers, maps...).
  // Integers stay exact (Go's int in an `any`). An encoding error is kept and
  // reported by the Writer that writes this Any.
  template <class T>
  static Any of(const T& v);
  // From a parsed value, normalised as above. Fails for numbers too large
  // for a double ("json: cannot unmarshal number 1e999 into Go value of type float64").
  static Result<Any> from_value(const Value& v);
  // Parses `json` strictly (whole input) and normalises it.
  static Result<Any> parse(std::string_view json);
  // From compact JSON already in normalised form (no checks).
  static Any from_normalized(std::string json) {
    Any a;
    a.json_ = std::move(json);
    return a;
  }

  bool is_nil() const { return json_.empty() && !error_; }
  // Compact JSON text; "null" for nil.
  std::string_view json() const { return json_.empty() ? std::string_view("null") : json_; }
  const std::optional<Error>& error() const { return error_; }

  friend bool operator==(const Any& a, const Any& b) { return a.json() == b.json(); }

 private:
  std::string json_;
  std::optional<Error> error_;
};

// map[string]any: an "object" field. Wrap in std::optional when it may be
// null (absent).
using Object = std::map<std::string, Any>;

// Writes `v` as Go re-encodes a value decoded into `any` (see Any). Numbers
// too large for a double fail the writer.
void write_generic(Writer& w, const Value& v);

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

// Go's name for a JSON kind in error texts: "null", "bool", "number",
// "string", "array", "object".
std::string_view kind_name(Kind k);

// Where a value being decoded sits, for error texts: the Go name of the
// innermost record holding the field and the dotted key path from the top
// ("testing_flags.enabled"). Empty record and path mean the top-level value.
struct Scope {
  std::string_view record;
  std::string path;

  // The scope of member `key` of an object decoded as record `record`.
  Scope member(std::string_view record_name, std::string_view key) const;
};

// "json: cannot unmarshal <what> into Go struct field <record>.<path> of type
// <go_type>" (or "... into Go value of type <go_type>" at the top level).
// `what` is a kind name or "number <literal>".
Error type_error(std::string_view what, const Scope& at, std::string_view go_type);

struct Member;
class MemberIterator;
class ItemIterator;

// One value inside a Document. Cheap to copy; valid while its Document (or a
// copy of it) lives.
class Value {
 public:
  Value() = default;  // a detached null value

  Kind kind() const;
  bool is_null() const { return kind() == Kind::Null; }
  // The exact bytes of the value in the input (no surrounding whitespace).
  std::string_view raw() const;
  // Byte offset of the value in the input.
  size_t offset() const;

  // Typed reads. A wrong kind gives type_error(kind, at, go_type) with the
  // Go type of the target (string, bool, int64, ...). Null is a wrong kind
  // here; decode() below treats null as "leave as is".
  Result<bool> as_bool(const Scope& at = {}) const;
  // Escapes decoded; invalid UTF-8 bytes and lone surrogates become U+FFFD.
  Result<std::string> as_string(const Scope& at = {}) const;
  // Integer literals only: "1.5", "1e2" and (unsigned) "-1" fail with
  // "json: cannot unmarshal number 1.5 into ... of type int64", as does a
  // value outside T's range.
  template <std::integral T>
  Result<T> as_int(const Scope& at = {}, std::string_view go_type = {}) const;
  // Too small becomes 0 (or -0); too large fails ("number 1e999").
  Result<double> as_double(const Scope& at = {}) const;

  // Arrays and objects: number of elements / members (0 for other kinds).
  size_t size() const;
  // Array elements in order; empty for other kinds.
  struct Items;
  Items items() const;
  // Object members in document order (duplicates included); empty for other kinds.
  struct Members;
  Members members() const;
  // The LAST member whose key equals `key` or equals it under ASCII case
  // folding (what Go's decoder ends up with); nullopt when none.
  std::optional<Value> find(std::string_view key) const;

  // True when this is a string whose decoded text equals `s` exactly /
  // under ASCII case folding (used for key matching without allocation).
  bool string_equals(std::string_view s) const;
  bool string_equals_fold(std::string_view s) const;

  struct Impl;  // the parsed tree (implementation detail)

 private:
  friend class Document;
  friend class MemberIterator;
  friend class ItemIterator;
  Value(const Impl* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Impl* doc_ = nullptr;
  uint32_t index_ = 0;
};

struct Member {
  Value key;    // a String value; key.as_string() gives the decoded name
  Value value;
  std::string name() const;
};

class MemberIterator {
 public:
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  MemberIterator() = default;
  Member operator*() const;
  MemberIterator& operator++();
  MemberIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const MemberIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  MemberIterator(const Value::Impl* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Value::Impl* doc_ = nullptr;
  uint32_t index_ = 0;  // key node; 0 = end
};

class ItemIterator {
 public:
  using value_type = Value;
  using difference_type = std::ptrdiff_t;
  ItemIterator() = default;
  Value operator*() const { return Value(doc_, index_); }
  ItemIterator& operator++();
  ItemIterator operator++(int) {
    auto t = *this;
    ++*this;
    return t;
  }
  bool operator==(const ItemIterator& o) const { return index_ == o.index_; }

 private:
  friend class Value;
  ItemIterator(const Value::Impl* doc, uint32_t index) : doc_(doc), index_(index) {}
  const Value::Impl* doc_ = nullptr;
  uint32_t index_ = 0;  // 0 = end
};

struct Value::Items {
  ItemIterator b, e;
  ItemIterator begin() const { return b; }
  ItemIterator end() const { return e; }
};
struct Value::Members {
  MemberIterator b, e;
  MemberIterator begin() const { return b; }
  MemberIterator end() const { return e; }
};

struct ParseOptions {
  // Refuse anything but whitespace after the value (json.Unmarshal) instead
  // of ignoring what follows the first value (json.Decoder).
  bool strict = false;
  // Deepest nesting of arrays and objects; deeper input fails with
  // "invalid character '[' exceeded max depth" (Go's limit is 10000).
  size_t max_depth = 10000;
};

// A parsed JSON input. Copies share the same immutable tree.
class Document {
 public:
  // Parses the first value of `text` (a copy is kept). Errors:
  //  - first-value mode: "EOF" for empty or blank input, "unexpected EOF" for
  //    input cut short, Go's syntax texts otherwise;
  //  - strict mode: "unexpected end of JSON input" for empty or cut short,
  //    "invalid character 'x' after top-level value" for trailing data;
  //  - "invalid character '[' exceeded max depth"; inputs of 4 GiB and
  //    more are refused.
  static Result<Document> parse(std::string_view text, ParseOptions options = {});
  // Parses as `parse` does, but reads `text` in place without a copy: `text`
  // must outlive the document and every Value taken from it. For documents
  // read and dropped at once (decoding into records, validity checks), so a
  // large input is not copied before it is read.
  static Result<Document> parse_in_place(std::string_view text, ParseOptions options = {});

  Value root() const;
  // The whole input as given.
  std::string_view text() const;
  // Offset just past the first value.
  size_t value_end() const;

 private:
  static Result<Document> build(std::shared_ptr<Value::Impl> impl, const ParseOptions& options);
  std::shared_ptr<const Value::Impl> impl_;
};

// ---------------------------------------------------------------------------
// Generic encoding and decoding of C++ values
// ---------------------------------------------------------------------------

namespace detail {
template <class T> struct is_optional : std::false_type {};
template <class T> struct is_optional<std::optional<T>> : std::true_type {};
template <class T> struct is_vector : std::false_type {};
template <class T, class A> struct is_vector<std::vector<T, A>> : std::true_type {};
template <class T> struct is_string_map : std::false_type {};
template <class T, class C, class A> struct is_string_map<std::map<std::string, T, C, A>> : std::true_type {};
template <class T, class H, class E, class A>
struct is_string_map<std::unordered_map<std::string, T, H, E, A>> : std::true_type {};
template <class T> concept has_go_type = requires { { T::kGoType } -> std::convertible_to<std::string_view>; };
}  // namespace detail

// The Go type name used in error texts for a C++ field type: "string",
// "bool", "int64", "uint64", "float64", "[]string", "map[string]string",
// "time.Time"; a record may name itself with `static constexpr
// std::string_view kGoType = "client.Rec";` (else "struct").
template <class T>
std::string go_type_name();

// Go's omitempty test: false, 0, empty text, absent optional, empty list or
// map, empty Raw, nil Any. Times and records are never empty.
template <class T>
bool is_empty(const T& v);

// Writes `v` (see the table in the file comment; records via write_json).
template <class T>
void write_value(Writer& w, const T& v);

// Decodes `v` into `out`. Null leaves `out` as it is, except that lists, maps,
// optionals and Any are reset to absent (Go sets nil) and a Raw keeps the
// bytes "null" (Go's RawMessage). Records via read_json.
template <class T>
Status decode(const Value& v, T& out, const Scope& at = {});

// Writes a map with its keys in ascending byte order (std::map already is).
template <class Map>
void write_sorted_map(Writer& w, const Map& m);

// A member key as ObjectWriter takes it: any text, or a literal. A literal
// of printable ASCII without '"', '\\', '<', '>' and '&' (every key in the
// code) is known, when compiled, to need no escapes in any mode, and is
// written without being scanned.
class MemberKey {
 public:
  template <std::size_t N>
  consteval MemberKey(const char (&s)[N]) : text_(s, N - 1), plain_(plainLiteral(s, N - 1)) {}
  MemberKey(std::string_view s) : text_(s) {}
  MemberKey(const std::string& s) : text_(s) {}

  std::string_view text() const { return text_; }
  bool plain() const { return plain_; }

 private:
  static consteval bool plainLiteral(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s[i];
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  bool plain_ = false;
};

// Writes the members of an object in call order.
class ObjectWriter {
 public:
  // Begins the object; end() (or the destructor) closes it.
  explicit ObjectWriter(Writer& w);
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  template <class T>
  ObjectWriter& field(const MemberKey& key, const T& v) {
    if (!key.plain()) {
      w_.key(key.text());
      write_value(w_, v);
    } else if constexpr (std::is_same_v<T, bool>) {
      w_.plain_member(key.text(), v);
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
      w_.plain_member(key.text(), static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<T>) {
      w_.plain_member(key.text(), static_cast<uint64_t>(v));
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      w_.plain_member(key.text(), std::string_view(v));
    } else if constexpr (std::is_same_v<T, Time> || std::is_same_v<T, TimeText>) {
      w_.plain_member(key.text(), v);
    } else {
      w_.plain_key(key.text());
      write_value(w_, v);
    }
    return *this;
  }
  ObjectWriter& field(const MemberKey& key, const char* v) {
    return field(key, std::string_view(v));
  }
  // Left out when is_empty(v).
  template <class T>
  ObjectWriter& field_omitempty(const MemberKey& key, const T& v) {
    if (!is_empty(v)) field(key, v);
    return *this;
  }
  // A member whose value the callback writes.
  template <class F>
  ObjectWriter& field_with(const MemberKey& key, F&& write) {
    if (key.plain()) {
      w_.plain_key(key.text());
    } else {
      w_.key(key.text());
    }
    write(w_);
    return *this;
  }
  void end();
  Writer& writer() { return w_; }

 private:
  Writer& w_;
  bool open_ = true;
};

// Reads the members of an object into record fields, with Go's rules (see
// the file comment). Collects errors; finish() returns the one found at the
// earliest document position, so a reply fails with the same text Go gives.
class ObjectReader {
 public:
  // `v`: the value to read, `at`: where it sits, `record`: the Go record
  // name for field errors ("HeartbeatResponse"), `go_type`: its Go type for
  // a wrong-kind error ("client.HeartbeatResponse"). Null reads as an
  // object without members; another non-object kind is the error.
  ObjectReader(const Value& v, const Scope& at, std::string_view record, std::string_view go_type);

  template <class T>
  ObjectReader& get(std::string_view key, T& out) {
    return get_with(key, [&out](const Value& v, const Scope& s) { return decode(v, out, s); });
  }
  // Calls `fn(const Value& v, const Scope& at) -> Status` for each member
  // that matches `key`, in document order (null values included, so the
  // callback decides what null means).
  template <class F>
  ObjectReader& get_with(std::string_view key, F&& fn) {
    if (!object_) return *this;
    for (const Member& m : v_.members()) {
      if (!m.key.string_equals(key) && !m.key.string_equals_fold(key)) continue;
      Status st = fn(m.value, at_.member(record_, key));
      if (!st) note(m.value.offset(), std::move(st.error()));
    }
    return *this;
  }
  // True when the value was an object (not null, not a wrong kind).
  bool is_object() const { return object_; }
  const Value& value() const { return v_; }
  // Adds an error found by custom code at document offset `offset`.
  void note(size_t offset, Error err);
  Status finish() const;

 private:
  Value v_;
  Scope at_;
  std::string_view record_;
  bool object_ = false;
  std::optional<std::pair<size_t, Error>> err_;
};

// Encodes `v` (compact by default).
template <class T>
Result<std::string> marshal(const T& v, WriterOptions options = {}) {
  Writer w(options);
  write_value(w, v);
  return w.finish();
}

// Decodes `body` into `out`: the first value unless `options.strict`
// (errors as Document::parse, then decode's type errors). `out` may be
// partly filled when an error is returned.
template <class T>
Status unmarshal(std::string_view body, T& out, ParseOptions options = {}) {
  // Decoding copies what it keeps, so the document may read `body` in place.
  auto doc = Document::parse_in_place(body, options);
  if (!doc) return fail(doc.error());
  return decode(doc->root(), out, Scope{});
}

// ---------------------------------------------------------------------------
// Implementation of the templates
// ---------------------------------------------------------------------------

namespace detail {
Result<int64_t> parse_int_literal(const Value& v, const Scope& at, std::string_view go_type);
Result<uint64_t> parse_uint_literal(const Value& v, const Scope& at, std::string_view go_type);
Status decode_bytes(const Value& v, std::vector<uint8_t>& out, const Scope& at);
Status decode_time(const Value& v, Time& out);
template <std::integral T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_signed_v<T>) {
    if constexpr (sizeof(T) == 1) return "int8";
    else if constexpr (sizeof(T) == 2) return "int16";
    else if constexpr (sizeof(T) == 4) return "int32";
    else return "int64";
  } else {
    if constexpr (sizeof(T) == 1) return "uint8";
    else if constexpr (sizeof(T) == 2) return "uint16";
    else if constexpr (sizeof(T) == 4) return "uint32";
    else return "uint64";
  }
}
}  // namespace detail

template <std::integral T>
Result<T> Value::as_int(const Scope& at, std::string_view go_type) const {
  if (go_type.empty()) go_type = detail::int_type_name<T>();
  if constexpr (std::is_signed_v<T>) {
    auto v = detail::parse_int_literal(*this, at, go_type);
    if (!v) return fail(v.error());
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max())
      return fail(type_error("number " + std::string(raw()), at, go_type));
    return static_cast<T>(*v);
  } else {
    auto v = detail::parse_uint_literal(*this, at, go_type);
    if (!v) return fail(v.error());
    if (*v > std::numeric_limits<T>::max())
      return fail(type_error("number " + std::string(raw()), at, go_type));
    return static_cast<T>(*v);
  }
}

template <class T>
std::string go_type_name() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  else if constexpr (std::is_same_v<T, bool>) return "bool";
  else if constexpr (std::is_integral_v<T>) return std::string(detail::int_type_name<T>());
  else if constexpr (std::is_same_v<T, double>) return "float64";
  else if constexpr (std::is_same_v<T, float>) return "float32";
  else if constexpr (std::is_same_v<T, Time>) return "time.Time";
  else if constexpr (std::is_same_v<T, Raw>) return "json.RawMessage";
  else if constexpr (std::is_same_v<T, Any>) return "interface {}";
  else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return "[]uint8";
  else if constexpr (detail::is_optional<T>::value) return "*" + go_type_name<typename T::value_type>();
  else if constexpr (detail::is_vector<T>::value) return "[]" + go_type_name<typename T::value_type>();
  else if constexpr (detail::is_string_map<T>::value) return "map[string]" + go_type_name<typename T::mapped_type>();
  else if constexpr (detail::has_go_type<T>) return std::string(T::kGoType);
  else return "struct";
}

template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) return !v;
  else if constexpr (std::is_arithmetic_v<T>) return v == 0;
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) return std::string_view(v).empty();
  else if constexpr (std::is_same_v<T, Raw>) return v.empty();
  else if constexpr (std::is_same_v<T, Any>) return v.is_nil();
  else if constexpr (detail::is_optional<T>::value) {
    if (!v.has_value()) return true;
    using U = typename T::value_type;
    if constexpr (detail::is_vector<U>::value || detail::is_string_map<U>::value) return v->empty();
    else return false;
  } else if constexpr (detail::is_vector<T>::value || detail::is_string_map<T>::value) return v.empty();
  else return false;  // Time, records
}

template <class Map>
void write_sorted_map(Writer& w, const Map& m) {
  using M = std::remove_cvref_t<Map>;
  if constexpr (std::is_same_v<M, std::map<std::string, typename M::mapped_type>>) {
    w.begin_object();
    for (const auto& [k, val] : m) {
      w.key(k);
      write_value(w, val);
    }
    w.end_object();
  } else {
    std::vector<const typename M::value_type*> entries;
    entries.reserve(m.size());
    for (const auto& e : m) entries.push_back(&e);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.begin_object();
    for (const auto* e : entries) {
      w.key(e->first);
      write_value(w, e->second);
    }
    w.end_object();
  }
}

template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) w.boolean(v);
  else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) w.int64(static_cast<int64_t>(v));
  else if constexpr (std::is_integral_v<T>) w.uint64(static_cast<uint64_t>(v));
  else if constexpr (std::is_floating_point_v<T>) w.float64(static_cast<double>(v));
  else if constexpr (std::is_convertible_v<const T&, std::string_view>) w.string(std::string_view(v));
  else if constexpr (std::is_same_v<T, Time>) w.time(v);
  else if constexpr (std::is_same_v<T, TimeText>) w.time_text(v);
  else if constexpr (std::is_same_v<T, Raw>) w.raw(v.bytes);
  else if constexpr (std::is_same_v<T, Any>) {
    if (v.error()) w.fail(*v.error());
    else w.trusted_raw(v.json());
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) w.bytes(v);
  else if constexpr (detail::is_optional<T>::value) {
    if (v.has_value()) write_value(w, *v);
    else w.null();
  } else if constexpr (detail::is_vector<T>::value) {
    w.begin_array();
    for (const auto& e : v) write_value(w, e);
    w.end_array();
  } else if constexpr (detail::is_string_map<T>::value) write_sorted_map(w, v);
  else write_json(w, v);  // a record: found by argument-dependent lookup
}

template <class T>
Any Any::of(const T& v) {
  Writer w(WriterOptions{.indent = false, .escape_html = false});
  write_value(w, v);
  Any a;
  auto text = w.finish();
  if (text) a.json_ = std::move(*text);
  else a.error_ = text.error();
  return a;
}

template <class T>
Status decode(const Value& v, T& out, const Scope& at) {
  if constexpr (detail::is_optional<T>::value) {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    if (!out.has_value()) out.emplace();
    return decode(v, *out, at);
  } else if constexpr (std::is_same_v<T, Raw>) {
    out.bytes.assign(v.raw());
    return ok();
  } else if constexpr (std::is_same_v<T, Any>) {
    if (v.is_null()) {
      out = Any();
      return ok();
    }
    auto a = Any::from_value(v);
    if (!a) return fail(a.error());
    out = std::move(*a);
    return ok();
  } else if constexpr (std::is_same_v<T, Time>) {
    return detail::decode_time(v, out);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    if (v.is_null()) {
      out.clear();
      return ok();
    }
    return detail::decode_bytes(v, out, at);
  } else if constexpr (detail::is_vector<T>::value) {
    if (v.is_null()) {
      out.clear();
      return ok();
    }
    if (v.kind() != Kind::Array) return fail(type_error(kind_name(v.kind()), at, go_type_name<T>()));
    out.clear();
    out.reserve(v.size());
    std::optional<std::pair<size_t, Error>> first;
    for (Value item : v.items()) {
      out.emplace_back();
      Status st = decode(item, out.back(), at);
      if (!st && !first) first.emplace(item.offset(), st.error());
    }
    if (first) return fail(first->second);
    return ok();
  } else if constexpr (detail::is_string_map<T>::value) {
    if (v.is_null()) {
      out.clear();
      return ok();
    }
    if (v.kind() != Kind::Object) return fail(type_error(kind_name(v.kind()), at, go_type_name<T>()));
    out.clear();
    std::optional<Error> first;
    for (const Member& m : v.members()) {
      typename T::mapped_type elem{};
      Status st = decode(m.value, elem, at);
      if (!st && !first) first = st.error();
      out.insert_or_assign(m.name(), std::move(elem));
    }
    if (first) return fail(*first);
    return ok();
  } else {
    if (v.is_null()) return ok();
    if constexpr (std::is_same_v<T, bool>) {
      auto r = v.as_bool(at);
      if (!r) return fail(r.error());
      out = *r;
    } else if constexpr (std::is_integral_v<T>) {
      auto r = v.template as_int<T>(at);
      if (!r) return fail(r.error());
      out = *r;
    } else if constexpr (std::is_same_v<T, double>) {
      auto r = v.as_double(at);
      if (!r) return fail(r.error());
      out = *r;
    } else if constexpr (std::is_same_v<T, std::string>) {
      auto r = v.as_string(at);
      if (!r) return fail(r.error());
      out = std::move(*r);
    } else {
      return read_json(v, out, at);  // a record: found by argument-dependent lookup
    }
    return ok();
  }
}

}  // namespace qim::json
