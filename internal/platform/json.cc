// Placeholder implementation; replaced by the full reader and writer.
#include "internal/platform/json.h"

namespace qim::json {
struct Value::Impl {
  std::string text;
};
void append_string(std::string& out, std::string_view s, bool) { out += '"'; out += s; out += '"'; }
Status append_float(std::string&, double) { return fail("json: not implemented"); }
Result<std::string> compact(std::string_view, bool) { return fail("json: not implemented"); }
std::string indent(std::string_view src, std::string_view, std::string_view) { return std::string(src); }
Writer::Writer(WriterOptions o) : options_(o) {}
void Writer::before_value() {}
void Writer::begin_object() {}
void Writer::end_object() {}
void Writer::begin_array() {}
void Writer::end_array() {}
void Writer::key(std::string_view) {}
void Writer::string(std::string_view) {}
void Writer::boolean(bool) {}
void Writer::null() {}
void Writer::int64(int64_t) {}
void Writer::uint64(uint64_t) {}
void Writer::float64(double) {}
void Writer::raw(std::string_view) {}
void Writer::trusted_raw(std::string_view) {}
void Writer::bytes(std::span<const uint8_t>) {}
void Writer::time(const Time&) {}
void Writer::fail(Error e) { if (!error_) error_ = std::move(e); }
Result<std::string> Writer::finish() { return qim::fail("json: not implemented"); }
Result<Any> Any::from_value(const Value&) { return qim::fail("json: not implemented"); }
Result<Any> Any::parse(std::string_view) { return qim::fail("json: not implemented"); }
void write_generic(Writer&, const Value&) {}
std::string_view kind_name(Kind) { return "null"; }
Scope Scope::member(std::string_view record_name, std::string_view key) const {
  return Scope{record_name, path.empty() ? std::string(key) : path + "." + std::string(key)};
}
Error type_error(std::string_view what, const Scope&, std::string_view go_type) {
  return errorf("json: cannot unmarshal {} into Go value of type {}", what, go_type);
}
Kind Value::kind() const { return Kind::Null; }
std::string_view Value::raw() const { return "null"; }
size_t Value::offset() const { return 0; }
Result<bool> Value::as_bool(const Scope&) const { return qim::fail("json: not implemented"); }
Result<std::string> Value::as_string(const Scope&) const { return qim::fail("json: not implemented"); }
Result<double> Value::as_double(const Scope&) const { return qim::fail("json: not implemented"); }
size_t Value::size() const { return 0; }
Value::Items Value::items() const { return {}; }
Value::Members Value::members() const { return {}; }
std::optional<Value> Value::find(std::string_view) const { return std::nullopt; }
bool Value::string_equals(std::string_view) const { return false; }
bool Value::string_equals_fold(std::string_view) const { return false; }
std::string Member::name() const { return {}; }
Member MemberIterator::operator*() const { return {}; }
MemberIterator& MemberIterator::operator++() { index_ = 0; return *this; }
ItemIterator& ItemIterator::operator++() { index_ = 0; return *this; }
Result<Document> Document::parse(std::string_view, ParseOptions) { return qim::fail("json: not implemented"); }
Value Document::root() const { return {}; }
std::string_view Document::text() const { return {}; }
size_t Document::value_end() const { return 0; }
ObjectWriter::ObjectWriter(Writer& w) : w_(w) { w_.begin_object(); }
ObjectWriter::~ObjectWriter() { end(); }
void ObjectWriter::end() { if (open_) { open_ = false; w_.end_object(); } }
ObjectReader::ObjectReader(const Value& v, const Scope& at, std::string_view record, std::string_view)
    : v_(v), at_(at), record_(record) {}
void ObjectReader::note(size_t offset, Error err) {
  if (!err_ || offset < err_->first) err_.emplace(offset, std::move(err));
}
Status ObjectReader::finish() const { if (err_) return qim::fail(err_->second); return ok(); }
namespace detail {
Result<int64_t> parse_int_literal(const Value&, const Scope&, std::string_view) { return qim::fail("json: not implemented"); }
Result<uint64_t> parse_uint_literal(const Value&, const Scope&, std::string_view) { return qim::fail("json: not implemented"); }
Status decode_bytes(const Value&, std::vector<uint8_t>&, const Scope&) { return qim::fail("json: not implemented"); }
Status decode_time(const Value&, Time&) { return qim::fail("json: not implemented"); }
}  // namespace detail
}  // namespace qim::json
