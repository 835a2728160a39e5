// The span-aware reader, the writer in Go's forms and the record helpers.
#include "internal/platform/json.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/encoding.h"

namespace qim::json {

// ---------------------------------------------------------------------------
// Document tree
// ---------------------------------------------------------------------------

namespace {

// Reads JSON text into a flat array of nodes that point back into the text by byte offset, and
// writes JSON into one growing string. Document's parse functions run the Parser over a
// Value::Impl; a Value is then just a pointer to that Impl and a node index, and strings and
// numbers are decoded when asked for. Writer keeps a depth and one pending-comma flag, tries to
// copy text that needs no escapes in a single pass and falls back to append_string. Its first
// error is held until finish. write_generic joins both halves, re-encoding a Value with sorted
// keys.
struct Node {
  // Half-open byte range in Impl::view, quotes and brackets included. The offsets are 32 bits
  // wide, which is why the parse functions refuse inputs near 4 GiB. `end` stays 0 until the value
  // has been read completely.
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t next = 0;   // next sibling; in objects the chain is key, value, key, value...
  uint32_t first = 0;  // first child
  uint32_t count = 0;  // elements or members
  Kind kind = Kind::Null;
  bool plain = true;   // a string without escapes and non-ASCII bytes
};

// Tests of eight bytes at once, for the string scans of reader and writer.
// Each sets the high bit of some byte exactly when some byte of `w` matches
// (which bytes carry it past the first match is not exact); bytes of 0x80
// and above never match.
constexpr uint64_t kWordOnes = 0x0101010101010101ull;
constexpr uint64_t kWordHigh = 0x8080808080808080ull;

// Subtracting `c` from each byte borrows into the high bit when the byte is smaller: 0x0A - 0x20
// gives 0xEA, a match, while 0x41 - 0x20 gives 0x21. The `~w` term drops bytes that had their high
// bit set already, such as 0xC3.
uint64_t wordBytesBelow(uint64_t w, unsigned char c) {
  return (w - kWordOnes * c) & ~w & kWordHigh;
}

// The XOR turns a matching byte into zero, and zero is the one value below 0x80 whose high bit
// gets set by subtracting 1 (0x00 becomes 0xFF) when no borrow comes in from a lower match.
uint64_t wordBytesEqual(uint64_t w, unsigned char c) {
  const uint64_t v = w ^ (kWordOnes * c);
  return (v - kWordOnes) & ~v & kWordHigh;
}

}  // namespace

struct Value::Impl {
  std::string text;       // the copy a document keeps, unless parsed in place
  std::string_view view;  // the input: `text`, or the caller's bytes
  std::vector<Node> nodes;  // nodes[0] is unused so that index 0 means "none"
  // Offset just past the top-level value, before any trailing whitespace.
  size_t value_end = 0;
};

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a byte that is no hex digit; both the parser and unquote test for that.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's utf8.DecodeRune: the rune and its length, or (U+FFFD, 1) for an
// invalid or truncated sequence.
size_t decode_rune(const unsigned char* s, size_t n, uint32_t& r) {
  // Reads s[0] unconditionally, so `n` must be at least 1.
  const unsigned char c0 = s[0];
  if (c0 < 0x80) {
    r = c0;
    return 1;
  }
  r = 0xFFFD;
  size_t len = 0;
  // Bounds for the second byte, narrowed below for four lead bytes: 0xE0 and 0xF0 would otherwise
  // admit overlong forms, 0xED the surrogates U+D800..U+DFFF, and 0xF4 values above U+10FFFF. Lead
  // bytes 0xC0 and 0xC1 could only start overlong forms and are refused outright.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // A truncated or malformed sequence counts as one bad byte, not as the whole sequence, so the
  // caller resumes at the very next byte and can still recognise a valid character there.
  if (n < len) return 1;
  if (s[1] < lo || s[1] > hi) return 1;
  for (size_t i = 2; i < len; ++i)
    if (s[i] < 0x80 || s[i] > 0xBF) return 1;
  if (len == 2) r = (uint32_t{c0} & 0x1F) << 6 | (s[1] & 0x3F);
  else if (len == 3) r = (uint32_t{c0} & 0x0F) << 12 | (uint32_t{s[1]} & 0x3F) << 6 | (s[2] & 0x3F);
  else r = (uint32_t{c0} & 0x07) << 18 | (uint32_t{s[1]} & 0x3F) << 12 | (uint32_t{s[2]} & 0x3F) << 6 | (s[3] & 0x3F);
  return len;
}

// Encodes without checking for surrogates or values above U+10FFFF. unquote replaces lone
// surrogates before it calls this, and quote_char passes single byte values.
void append_utf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Go's quoteChar for syntax errors: 'x', '\n', '\x01', '\u0080', 'é'.
std::string quote_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '"': return "'\"'";
    case '\\': return "'\\\\'";
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    default: break;
  }
  if (c < 0x20 || c == 0x7f) return fmt::format("'\\x{:02x}'", c);
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // The byte is shown as the rune U+0080..U+00FF.
  if (c < 0xA1 || c == 0xAD) return fmt::format("'\\u{:04x}'", c);
  // Encoding the byte as a rune keeps the error text valid UTF-8 even if the input was not: 0xE9
  // comes out as the two bytes C3 A9.
  std::string s = "'";
  append_utf8(s, c);
  s += "'";
  return s;
}

// Decodes the string literal `lit` (with quotes), as Go's unquote.
std::string unquote(std::string_view lit, bool plain) {
  // Needs both quotes present, and a literal the parser has accepted: the escape handling below
  // reads past a backslash without checking the end again.
  std::string_view in = lit.substr(1, lit.size() - 2);
  if (plain) return std::string(in);
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  // Bounds-checked because it also probes for a second escape after a high surrogate, where the
  // string may simply end or go on with other text.
  auto getu4 = [&](size_t i) -> int32_t {
    // \uXXXX at i, or -1
    if (i + 6 > n || s[i] != '\\' || s[i + 1] != 'u') return -1;
    int32_t r = 0;
    for (size_t k = 2; k < 6; ++k) {
      int h = hex_value(s[i + k]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c == '\\') {
      const unsigned char e = s[i + 1];
      switch (e) {
        case '"': case '\\': case '/': out.push_back(static_cast<char>(e)); i += 2; continue;
        case 'b': out.push_back('\b'); i += 2; continue;
        case 'f': out.push_back('\f'); i += 2; continue;
        case 'n': out.push_back('\n'); i += 2; continue;
        case 'r': out.push_back('\r'); i += 2; continue;
        case 't': out.push_back('\t'); i += 2; continue;
        default: break;
      }
      // \uXXXX (validated by the parser)
      uint32_t r = static_cast<uint32_t>(getu4(i));
      i += 6;
      if (r >= 0xD800 && r < 0xE000) {
        int32_t r2 = getu4(i);
        if (r < 0xDC00 && r2 >= 0xDC00 && r2 < 0xE000) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(r2) - 0xDC00);
          i += 6;
        } else {
          r = 0xFFFD;  // a lone surrogate
        }
      }
      append_utf8(out, r);
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    uint32_t r = 0;
    size_t len = decode_rune(s + i, n - i, r);
    // The length tells a bad byte from a genuine U+FFFD in the text, which is three bytes long and
    // is copied as it stands.
    if (r == 0xFFFD && len == 1) append_utf8(out, 0xFFFD);
    else out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

// Folds A-Z only; other bytes, including those of non-ASCII letters, must match exactly.
bool ascii_fold_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// The iterative parser (Go's scanner states and texts).
class Parser {
 public:
  Parser(Value::Impl& doc, const ParseOptions& opt) : doc_(doc), opt_(opt) {
    s_ = reinterpret_cast<const unsigned char*>(doc.view.data());
    n_ = doc.view.size();
  }

  // Alternates between reading a value (`want_value`) and reading the punctuation that the
  // innermost frame's state allows. For {"a":1} the states run ObjKeyOrEnd, ObjColon,
  // ObjCommaOrEnd; the closing brace then empties the stack and ends the loop. Nesting lives in
  // `stack_`, so deep input uses heap and not call stack.
  Status run() {
    doc_.nodes.reserve(n_ / 4 + 2);
    doc_.nodes.emplace_back();  // index 0: none
    skip_ws();
    // Input that holds nothing but whitespace gets its own text in non-strict mode, "EOF", which
    // sets it apart from a value that breaks off half-way ("unexpected EOF").
    if (p_ == n_) return fail(opt_.strict ? "unexpected end of JSON input" : "EOF");
    bool want_value = true;
    for (;;) {
      if (want_value) {
        skip_ws();
        if (p_ == n_) return eof();
        const unsigned char c = s_[p_];
        if (c == '{' || c == '[') {
          // The stack size is the number of containers already open, so max_depth of them may be
          // open at once and the next opening bracket fails.
          if (stack_.size() >= opt_.max_depth) return syntax(c, "exceeded max depth");
          uint32_t idx = add_node(c == '{' ? Kind::Object : Kind::Array);
          ++p_;
          stack_.push_back(Frame{idx, 0, c == '{' ? St::ObjKeyOrEnd : St::ArrValueOrEnd});
          want_value = false;
          continue;
        }
        if (auto st = scalar(); !st) return st;
        // A scalar with no container around it is the whole document.
        if (stack_.empty()) break;
        want_value = false;
        continue;
      }
      skip_ws();
      if (p_ == n_) return eof();
      const unsigned char c = s_[p_];
      Frame& f = stack_.back();
      switch (f.st) {
        case St::ArrValueOrEnd:
          if (c == ']') {
            close();
            break;
          }
          // The byte is not consumed: it begins the first element. The state moves on before the
          // element is read, so that the loop finds the right expectation once the element is
          // done.
          f.st = St::ArrCommaOrEnd;
          want_value = true;
          break;
        case St::ArrCommaOrEnd:
          if (c == ',') {
            ++p_;
            want_value = true;
          } else if (c == ']') {
            close();
          } else {
            return syntax(c, "after array element");
          }
          break;
        case St::ObjKeyOrEnd:
        case St::ObjKey:
          if (c == '}' && f.st == St::ObjKeyOrEnd) {
            close();
            break;
          }
          if (c != '"') return syntax(c, "looking for beginning of object key string");
          if (auto st = string_node(); !st) return st;
          stack_.back().st = St::ObjColon;
          break;
        case St::ObjColon:
          if (c != ':') return syntax(c, "after object key");
          ++p_;
          // Must be set before the value is read: add_node counts a member when it sees a key
          // state, and would count the value too if the state still named a key.
          f.st = St::ObjCommaOrEnd;
          want_value = true;
          break;
        case St::ObjCommaOrEnd:
          if (c == ',') {
            ++p_;
            // ObjKey, unlike ObjKeyOrEnd, does not accept a closing brace, which is how {"a":1,}
            // gets refused.
            f.st = St::ObjKey;
          } else if (c == '}') {
            close();
          } else {
            return syntax(c, "after object key:value pair");
          }
          break;
      }
      if (stack_.empty()) break;
    }
    doc_.value_end = p_;
    // Without strict, bytes after the value are left unread and value_end tells the caller where
    // they start.
    if (opt_.strict) {
      skip_ws();
      if (p_ < n_) return syntax(s_[p_], "after top-level value");
    }
    return ok();
  }

 private:
  enum class St : uint8_t { ArrValueOrEnd, ArrCommaOrEnd, ObjKeyOrEnd, ObjKey, ObjColon, ObjCommaOrEnd };
  // `last` is the most recent child, 0 while there is none; it lets add_node link a new sibling
  // without walking the chain.
  struct Frame {
    uint32_t node;
    uint32_t last;
    St st;
  };

  // The message for input that ends inside a value.
  std::unexpected<Error> eof() const {
    return fail(opt_.strict ? "unexpected end of JSON input" : "unexpected EOF");
  }
  std::unexpected<Error> syntax(unsigned char c, std::string_view context) const {
    return fail("invalid character " + quote_char(c) + " " + std::string(context));
  }

  void skip_ws() {
    while (p_ < n_ && is_space(s_[p_])) ++p_;
  }

  // Appends a node starting at the current position and links it to the innermost open container.
  // For a container this has to run before its own frame is pushed, or it would become its own
  // child.
  uint32_t add_node(Kind k) {
    auto idx = static_cast<uint32_t>(doc_.nodes.size());
    // Built as a local and copied in; later code goes back through the index, because growth of
    // the vector moves the nodes.
    Node node;
    node.kind = k;
    node.begin = static_cast<uint32_t>(p_);
    doc_.nodes.push_back(node);
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.last == 0) doc_.nodes[f.node].first = idx;
      else doc_.nodes[f.last].next = idx;
      f.last = idx;
      // Objects count keys (a member is a key and its value); arrays count elements.
      Node& parent = doc_.nodes[f.node];
      if (parent.kind == Kind::Array || f.st == St::ObjKeyOrEnd || f.st == St::ObjKey) parent.count++;
    }
    return idx;
  }

  // Consumes the closing bracket first, so that `end` lies just past it.
  void close() {
    ++p_;
    doc_.nodes[stack_.back().node].end = static_cast<uint32_t>(p_);
    stack_.pop_back();
  }

  Status scalar() {
    const unsigned char c = s_[p_];
    if (c == '"') return string_node();
    if (c == '-' || is_digit(c)) return number();
    if (c == 't') return literal("true", Kind::Bool);
    if (c == 'f') return literal("false", Kind::Bool);
    if (c == 'n') return literal("null", Kind::Null);
    return syntax(c, "looking for beginning of value");
  }

  // Compares byte by byte so that the error names the first wrong byte and the one expected there:
  // "trux" reports 'x', expecting 'e'. Input that ends inside the word is an end-of-input error
  // instead.
  Status literal(std::string_view word, Kind k) {
    uint32_t idx = add_node(k);
    for (size_t i = 0; i < word.size(); ++i) {
      if (p_ + i == n_) return eof();
      if (s_[p_ + i] != static_cast<unsigned char>(word[i]))
        return syntax(s_[p_ + i], fmt::format("in literal {} (expecting '{}')", word, word[i]));
    }
    p_ += word.size();
    doc_.nodes[idx].end = static_cast<uint32_t>(p_);
    return ok();
  }

  // Checks the grammar and records the range; no conversion happens until as_double or an integer
  // reader is called, so a number too large for its target still parses.
  Status number() {
    uint32_t idx = add_node(Kind::Number);
    size_t i = p_;
    if (s_[i] == '-') {
      ++i;
      if (i == n_) return eof();
      if (!is_digit(s_[i])) return syntax(s_[i], "in numeric literal");
    }
    // A leading zero ends the integer part. In [01] the number is "0", and the 1 then fails as an
    // invalid character after an array element.
    if (s_[i] == '0') {
      ++i;
    } else {
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    if (i < n_ && s_[i] == '.') {
      ++i;
      if (i == n_) return eof();
      if (!is_digit(s_[i])) return syntax(s_[i], "after decimal point in numeric literal");
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    if (i < n_ && (s_[i] == 'e' || s_[i] == 'E')) {
      ++i;
      if (i < n_ && (s_[i] == '+' || s_[i] == '-')) ++i;
      if (i == n_) return eof();
      if (!is_digit(s_[i])) return syntax(s_[i], "in exponent of numeric literal");
      while (i < n_ && is_digit(s_[i])) ++i;
    }
    p_ = i;
    doc_.nodes[idx].end = static_cast<uint32_t>(p_);
    return ok();
  }

  // Checks the literal without decoding it and notes whether it is plain, which later spares the
  // readers a call to unquote's decoder. Invalid UTF-8 is accepted here and becomes U+FFFD on
  // decoding.
  Status string_node() {
    uint32_t idx = add_node(Kind::String);
    bool plain = true;
    size_t i = p_ + 1;
    for (;;) {
      i = skip_plain_run(i, plain);
      if (i == n_) return eof();
      const unsigned char c = s_[i];
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        if (i + 1 == n_) return eof();
        const unsigned char e = s_[i + 1];
        if (e == 'u') {
          for (size_t k = 2; k < 6; ++k) {
            if (i + k == n_) return eof();
            if (hex_value(s_[i + k]) < 0) return syntax(s_[i + k], "in \\u hexadecimal character escape");
          }
          i += 6;
          continue;
        }
        // strchr also finds the terminating zero of its list, so a NUL byte after the backslash
        // needs the separate test.
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) return syntax(e, "in string escape code");
        i += 2;
        continue;
      }
      if (c < 0x20) return syntax(c, "in string literal");
      if (c >= 0x80) plain = false;
      ++i;
    }
    p_ = i + 1;
    Node& node = doc_.nodes[idx];
    node.end = static_cast<uint32_t>(p_);
    node.plain = plain;
    return ok();
  }

  // Skips, eight bytes at a time, string bytes that need no check of their
  // own (no quote, backslash or control character); payload strings of tens
  // of kilobytes are scanned at memory speed. A byte of 0x80 or above only
  // makes the string non-plain. Returns where the byte-wise scan resumes.
  size_t skip_plain_run(size_t i, bool& plain) const {
    uint64_t high = 0;
    // Fewer than eight bytes left are handled one at a time by the caller, so the load never reads
    // past the input.
    while (n_ - i >= 8) {
      uint64_t w;
      std::memcpy(&w, s_ + i, 8);
      // Bytes of 0x80 and above are left to `high`.
      if ((wordBytesBelow(w, 0x20) | wordBytesEqual(w, '"') | wordBytesEqual(w, '\\')) != 0) break;
      // Reached just for words without a stopping byte. A word that holds the closing quote must
      // not count, since non-ASCII bytes after the quote belong to later text; the byte-wise scan
      // deals with that word.
      high |= w;
      i += 8;
    }
    if ((high & kWordHigh) != 0) plain = false;
    return i;
  }

  Value::Impl& doc_;
  const ParseOptions& opt_;
  const unsigned char* s_ = nullptr;
  size_t n_ = 0;
  size_t p_ = 0;
  std::vector<Frame> stack_;
};

const Node& node_of(const Value::Impl* doc, uint32_t index) { return doc->nodes[index]; }

}  // namespace

Result<Document> Document::parse(std::string_view text, ParseOptions options) {
  // Keeps byte offsets and node indexes within 32 bits: each node stands for at least one input
  // byte, so there cannot be more nodes than the limit allows.
  if (text.size() >= 0xFFFFFFF0u) return fail("json: input too large");
  auto impl = std::make_shared<Value::Impl>();
  impl->text.assign(text);
  // Taken once the Impl is at its final address. A short text may be stored inside the string
  // object itself, so a view made before a move could be left dangling.
  impl->view = impl->text;
  return build(std::move(impl), options);
}

// Keeps no copy: the caller's bytes must stay alive and unchanged for as long as the document or
// any Value from it is read.
Result<Document> Document::parse_in_place(std::string_view text, ParseOptions options) {
  if (text.size() >= 0xFFFFFFF0u) return fail("json: input too large");
  auto impl = std::make_shared<Value::Impl>();
  impl->view = text;
  return build(std::move(impl), options);
}

// On failure the half-built tree goes away with `impl`, so nodes without an `end` never reach a
// caller.
Result<Document> Document::build(std::shared_ptr<Value::Impl> impl, const ParseOptions& options) {
  Parser parser(*impl, options);
  if (auto st = parser.run(); !st) return fail(st.error());
  Document d;
  d.impl_ = std::move(impl);
  return d;
}

// Index 1 is the root because it is the first node added after the filler at 0. The Value gets a
// bare pointer, so a Document sharing this Impl must outlive it.
Value Document::root() const {
  if (!impl_ || impl_->nodes.size() < 2) return Value();
  return Value(impl_.get(), 1);
}

std::string_view Document::text() const { return impl_ ? impl_->view : std::string_view(); }
size_t Document::value_end() const { return impl_ ? impl_->value_end : 0; }

// ---------------------------------------------------------------------------
// Values
// ---------------------------------------------------------------------------

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// Extends the path used in error texts: path "a" with key "b" gives "a.b". The record name is
// replaced and not joined, so it names the innermost record.
Scope Scope::member(std::string_view record_name, std::string_view key) const {
  Scope s;
  s.record = record_name;
  s.path = path.empty() ? std::string(key) : path + "." + std::string(key);
  return s;
}

// With an empty scope the message speaks of a plain Go value; otherwise it reads like "cannot
// unmarshal string into Go struct field R.a.b of type bool".
Error type_error(std::string_view what, const Scope& at, std::string_view go_type) {
  if (at.record.empty() && at.path.empty())
    return errorf("json: cannot unmarshal {} into Go value of type {}", what, go_type);
  return errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what, at.record, at.path, go_type);
}

Kind Value::kind() const { return doc_ ? node_of(doc_, index_).kind : Kind::Null; }

// The exact source bytes: strings keep their quotes and escapes, containers their inner
// whitespace. The view is valid as long as the document's text.
std::string_view Value::raw() const {
  if (!doc_) return {};
  const Node& n = node_of(doc_, index_);
  return doc_->view.substr(n.begin, n.end - n.begin);
}

size_t Value::offset() const { return doc_ ? node_of(doc_, index_).begin : 0; }

Result<bool> Value::as_bool(const Scope& at) const {
  if (kind() != Kind::Bool) return fail(type_error(kind_name(kind()), at, "bool"));
  return raw() == "true";
}

Result<std::string> Value::as_string(const Scope& at) const {
  if (kind() != Kind::String) return fail(type_error(kind_name(kind()), at, "string"));
  return unquote(raw(), node_of(doc_, index_).plain);
}

namespace {

// Decides whether a literal from_chars refused is too small (true) or too large.
bool underflows(std::string_view lit) {
  size_t i = 0;
  if (i < lit.size() && lit[i] == '-') ++i;
  // `pos` counts digits across the decimal point without counting the point, so first_nonzero and
  // int_digits are on the same scale.
  int64_t int_digits = 0, first_nonzero = -1, pos = 0;
  for (; i < lit.size() && is_digit(static_cast<unsigned char>(lit[i])); ++i, ++pos) {
    ++int_digits;
    if (lit[i] != '0' && first_nonzero < 0) first_nonzero = pos;
  }
  if (i < lit.size() && lit[i] == '.') {
    for (++i; i < lit.size() && is_digit(static_cast<unsigned char>(lit[i])); ++i, ++pos)
      if (lit[i] != '0' && first_nonzero < 0) first_nonzero = pos;
  }
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    // The clamp keeps a very long exponent from overflowing; its exact size no longer matters that
    // far out.
    for (; i < lit.size(); ++i) exp = std::min<int64_t>(exp * 10 + (lit[i] - '0'), 1'000'000'000);
    if (neg) exp = -exp;
  }
  if (first_nonzero < 0) return true;
  // Tests where the first significant digit lands relative to the decimal point. 1e-400 gives 1 -
  // 0 - 400 = -399, too small; 1e400 gives 401, too large. A literal of zeros only was answered
  // above.
  return int_digits - first_nonzero + exp <= 0;
}

}  // namespace

// A literal too small for a double becomes zero with its sign kept, while one too large is an
// error that quotes the literal.
Result<double> Value::as_double(const Scope& at) const {
  if (kind() != Kind::Number) return fail(type_error(kind_name(kind()), at, "float64"));
  std::string_view lit = raw();
  double d = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (ec == std::errc::result_out_of_range) {
    if (underflows(lit)) return lit[0] == '-' ? -0.0 : 0.0;
    return fail(type_error("number " + std::string(lit), at, "float64"));
  }
  if (ec != std::errc() || ptr != lit.data() + lit.size())
    return fail(type_error("number " + std::string(lit), at, "float64"));
  return d;
}

size_t Value::size() const {
  if (!doc_) return 0;
  const Node& n = node_of(doc_, index_);
  return (n.kind == Kind::Array || n.kind == Kind::Object) ? n.count : 0;
}

Value::Items Value::items() const {
  if (kind() != Kind::Array) return {};
  // The end iterator has index 0, the same "none" that ends the sibling chain, so stepping past
  // the last element compares equal to it. Values that are no array give an empty range.
  return Items{ItemIterator(doc_, node_of(doc_, index_).first), ItemIterator(doc_, 0)};
}

Value::Members Value::members() const {
  if (kind() != Kind::Object) return {};
  return Members{MemberIterator(doc_, node_of(doc_, index_).first), MemberIterator(doc_, 0)};
}

ItemIterator& ItemIterator::operator++() {
  index_ = node_of(doc_, index_).next;
  return *this;
}

Member MemberIterator::operator*() const {
  return Member{Value(doc_, index_), Value(doc_, node_of(doc_, index_).next)};
}

MemberIterator& MemberIterator::operator++() {
  // Two steps along the chain: from the key to its value, then to the next key, or to 0 after the
  // last member.
  index_ = node_of(doc_, node_of(doc_, index_).next).next;
  return *this;
}

std::string Member::name() const {
  auto s = key.as_string();
  return s ? std::move(*s) : std::string();
}

// A plain string is compared in place without its quotes; one with escapes or non-ASCII bytes is
// decoded into a temporary first.
bool Value::string_equals(std::string_view s) const {
  if (kind() != Kind::String) return false;
  const Node& n = node_of(doc_, index_);
  if (n.plain) return raw().substr(1, n.end - n.begin - 2) == s;
  return unquote(raw(), false) == s;
}

bool Value::string_equals_fold(std::string_view s) const {
  if (kind() != Kind::String) return false;
  const Node& n = node_of(doc_, index_);
  if (n.plain) return ascii_fold_equal(raw().substr(1, n.end - n.begin - 2), s);
  return ascii_fold_equal(unquote(raw(), false), s);
}

// Runs through all members without stopping at a match, so the last of several matching keys wins.
// "ID" and "id" count as the same key here.
std::optional<Value> Value::find(std::string_view key) const {
  std::optional<Value> found;
  for (const Member& m : members())
    if (m.key.string_equals_fold(key)) found = m.value;
  return found;
}

namespace detail {

// The whole literal must be consumed: from_chars stops at '.' or 'e', so 1.0 and 1e3 are refused
// although their values are integers. Out-of-range numbers get the same error.
Result<int64_t> parse_int_literal(const Value& v, const Scope& at, std::string_view go_type) {
  if (v.kind() != Kind::Number) return fail(type_error(kind_name(v.kind()), at, go_type));
  std::string_view lit = v.raw();
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec != std::errc() || ptr != lit.data() + lit.size())
    return fail(type_error("number " + std::string(lit), at, go_type));
  return out;
}

Result<uint64_t> parse_uint_literal(const Value& v, const Scope& at, std::string_view go_type) {
  if (v.kind() != Kind::Number) return fail(type_error(kind_name(v.kind()), at, go_type));
  std::string_view lit = v.raw();
  uint64_t out = 0;
  // from_chars for unsigned refuses a leading '-', as Go's ParseUint does.
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (ec != std::errc() || ptr != lit.data() + lit.size())
    return fail(type_error("number " + std::string(lit), at, go_type));
  return out;
}

// `out` is replaced only once the string has been decoded as standard Base64; on an error it keeps
// its old content.
Status decode_bytes(const Value& v, std::vector<uint8_t>& out, const Scope& at) {
  if (v.kind() != Kind::String) return fail(type_error(kind_name(v.kind()), at, "[]uint8"));
  auto text = v.as_string(at);
  if (!text) return fail(text.error());
  auto bytes = encoding::base64_decode(*text, encoding::Base64::Std);
  if (!bytes) return fail(bytes.error());
  out = std::move(*bytes);
  return ok();
}

Status decode_time(const Value& v, Time& out) {
  // Null succeeds and leaves `out` as it was, so the caller sees its previous value.
  if (v.is_null()) return ok();
  // As Go's Time.UnmarshalJSON: the text between the quotes, escapes not decoded.
  std::string_view raw = v.raw();
  if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"')
    return fail("Time.UnmarshalJSON: input is not a JSON string");
  auto t = Time::parse_rfc3339(raw.substr(1, raw.size() - 2));
  if (!t) return fail(t.error());
  out = *t;
  return ok();
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------

namespace {

// Plain ASCII that needs no escape in a string, per mode (HTML escaping
// off, on): runs of it are copied whole.
constexpr auto kPlainStringByte = [] {
  // Row 0 is for HTML escaping off and row 1 for on. Entries from 0x80 up stay false, which sends
  // non-ASCII bytes to append_string's UTF-8 checks.
  std::array<std::array<bool, 256>, 2> t{};
  for (int c = 0x20; c < 0x80; ++c) {
    t[0][c] = c != '"' && c != '\\';
    t[1][c] = t[0][c] && c != '<' && c != '>' && c != '&';
  }
  return t;
}();

// Whether any of the 8 bytes in `x` may need an escape (or is not ASCII).
// Word-wise, as keys and values are checked on every write; the exact work
// is append_string's, so a false alarm only costs the slow path.
[[gnu::always_inline]] inline bool wordMayNeedEscape(std::uint64_t x, bool escape_html) {
  // Sent to the slow path because non-ASCII text may hold invalid sequences or U+2028/U+2029,
  // which get escaped.
  if ((x & kWordHigh) != 0) return true;
  if ((wordBytesBelow(x, 0x20) | wordBytesEqual(x, '"') | wordBytesEqual(x, '\\')) != 0) {
    return true;
  }
  return escape_html &&
         (wordBytesEqual(x, '<') | wordBytesEqual(x, '>') | wordBytesEqual(x, '&')) != 0;
}

// Whether a text of fewer than 8 bytes needs no escapes.
[[gnu::always_inline]] inline bool shortPlain(const char* p, std::size_t n, bool escape_html) {
  // A short text is one word too, gathered from fixed-size loads (which
  // may overlap: repeats do not change the answer) and padded with a plain
  // byte. A copy of `n` bytes into the word would be read back before the
  // store could forward, which costs more than the whole check.
  std::uint64_t x;
  // For 4 to 7 bytes the first and last four together cover everything; with n = 5 they are bytes
  // 0-3 and 1-4.
  if (n >= 4) {
    std::uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    x = lo | std::uint64_t{hi} << 32;
  } else {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    x = 0x6161616161616161ull;
    if (n > 0) {
      // First, middle and last byte cover lengths 1 to 3: for n = 2 these are bytes 0, 1 and 1.
      // The other five bytes are 'a', which never needs an escape.
      x = 0x6161616161000000ull | std::uint64_t{b[0]} | std::uint64_t{b[n / 2]} << 8 |
          std::uint64_t{b[n - 1]} << 16;
    }
  }
  return !wordMayNeedEscape(x, escape_html);
}

// Copies `n` bytes for the writer's short pieces (keys, plain strings):
// overlapping word moves instead of a call for each.
[[gnu::always_inline]] inline char* copyShort(char* d, const char* s, std::size_t n) {
  // Each branch below copies a head and a tail block that overlap when `n` is less than two
  // blocks. No byte outside the n given is touched on either side.
  if (n > 32) {
    std::memcpy(d, s, n);
  } else if (n >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + n - 16, s + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + n - 8, s + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + n - 4, s + n - 4, 4);
  } else {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
  }
  return d + n;
}

// Copies `s` to `d` when it needs no escapes, each word checked as it is
// copied (one pass over the text, not a check and then a copy); the end, or
// null when some byte may need an escape (the bytes at `d` are then scratch).
[[gnu::always_inline]] inline char* copyPlain(char* d, std::string_view s, bool escape_html) {
  const char* p = s.data();
  std::size_t n = s.size();
  if (n < 8) return shortPlain(p, n, escape_html) ? copyShort(d, p, n) : nullptr;
  std::uint64_t x;
  // Stops with 1 to 8 bytes left for the final word. A 20-byte text copies bytes 0-7 and 8-15
  // here, then 12-19 below; stepping back is possible because the text has at least 8 bytes.
  for (; n > 8; p += 8, d += 8, n -= 8) {
    std::memcpy(&x, p, 8);
    if (wordMayNeedEscape(x, escape_html)) return nullptr;
    std::memcpy(d, &x, 8);
  }
  // The last word ends with the text (it may overlap the one before).
  std::memcpy(&x, p + n - 8, 8);
  if (wordMayNeedEscape(x, escape_html)) return nullptr;
  std::memcpy(d + n - 8, &x, 8);
  return d + n;
}

// Appends at most `most` bytes, written by `write(char* at) -> char* end`,
// straight into `out`: no staging buffer, no zero fill.
template <class F>
void appendWith(std::string& out, std::size_t most, F&& write) {
  // `most` must be a true upper bound, as the callback writes without checks. The string is cut to
  // the returned end, so returning the start pointer appends nothing. The callback must not touch
  // `out` itself.
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + most, [&](char* b, std::size_t) {
    return static_cast<std::size_t>(write(b + at) - b);
  });
}

}  // namespace

// The exact escaper behind the fast paths. It writes the quotes itself but no separator, so
// callers must have dealt with the comma before.
void append_string(std::string& out, std::string_view s, bool escape_html) {
  out.push_back('"');
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  // `start` marks the first byte not yet written. Bytes that need no change pile up between it and
  // `i` and are flushed in one append.
  size_t start = 0, i = 0;
  auto flush = [&](size_t to) { out.append(s.substr(start, to - start)); };
  const bool* plain = kPlainStringByte[escape_html ? 1 : 0].data();
  while (i < n) {
    while (i < n && plain[b[i]]) ++i;
    if (i == n) break;
    const unsigned char c = b[i];
    if (c < 0x80) {
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHexDigits[c >> 4]);
          out.push_back(kHexDigits[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t r = 0;
    size_t len = decode_rune(b + i, n - i, r);
    if (r == 0xFFFD && len == 1) {
      flush(i);
      // Each invalid byte yields one replacement escape, so the output is valid UTF-8 whatever the
      // input was.
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Escaped regardless of escape_html: both are line terminators in older JavaScript, where they
    // would break a string literal.
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(n);
  out.push_back('"');
}

// Writes nothing on an error, which lets Writer::float64 put null in place of the number.
Status append_float(std::string& out, double x) {
  if (std::isnan(x)) return fail("json: unsupported value: NaN");
  if (std::isinf(x)) return fail(x > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const double abs = std::fabs(x);
  // Very small and very large magnitudes keep an exponent: 1e21 is written as "1e+21", while 1e20
  // is spelled out with its zeros.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
    // "1e-07" -> "1e-7", as Go cleans up strconv's two-digit exponent.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      out.append(s.substr(0, n - 2));
      out.push_back(s[n - 1]);
    } else {
      out.append(s);
    }
    return ok();
  }
  if (abs == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return ok();
  }
  // Shortest digits, laid out in plain decimal (to_chars' fixed form would
  // print the exact binary value, "12345678901234567168", not Go's digits).
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = 0;
  // from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it to read.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), exp);
  if (neg) out.push_back('-');
  const int nd = static_cast<int>(digits.size());
  // Places the decimal point by comparing the exponent with the digit count. 1200 has digits "12"
  // and exponent 3, so two zeros are appended. 123.45 has "12345" and exponent 2, so the point
  // goes after three digits.
  if (exp >= nd - 1) {
    out += digits;
    out.append(static_cast<size_t>(exp - (nd - 1)), '0');
  } else if (exp >= 0) {
    out.append(digits, 0, static_cast<size_t>(exp + 1));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(exp + 1));
  } else {
    // For 0.00012 the digits are "12" and the exponent is -4, which puts three zeros after the
    // point.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  }
  return ok();
}

namespace {

// Go's appendCompact over input known to be valid: drops whitespace outside
// strings and escapes HTML characters and U+2028/U+2029 when asked.
void append_compact(std::string& out, std::string_view src, bool escape_html) {
  const auto* b = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = b[i];
    // Tested without looking at `in_string`, since valid JSON can hold these characters only
    // inside strings.
    if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += "\\u00";
      out.push_back(kHexDigits[c >> 4]);
      out.push_back(kHexDigits[c & 0xF]);
      escaped = false;
      continue;
    }
    // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Masking the lowest bit matches both,
    // and the low four bits of the last byte give the final digit, 8 or 9.
    if (escape_html && c == 0xE2 && i + 2 < n && b[i + 1] == 0x80 && (b[i + 2] & ~1u) == 0xA8) {
      out += "\\u202";
      out.push_back(kHexDigits[b[i + 2] & 0xF]);
      i += 2;
      escaped = false;
      continue;
    }
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else {
      if (is_space(c)) continue;
      if (c == '"') in_string = true;
    }
    out.push_back(static_cast<char>(c));
  }
}

void append_newline(std::string& out, std::string_view prefix, std::string_view ind, int depth) {
  out.push_back('\n');
  out += prefix;
  for (int i = 0; i < depth; ++i) out += ind;
}

}  // namespace

Result<std::string> compact(std::string_view src, bool escape_html) {
  // Parsed for validation only; append_compact then works on the source text, so numbers and
  // escapes keep their original spelling.
  auto doc = Document::parse_in_place(src, ParseOptions{.strict = true});
  if (!doc) return fail(doc.error());
  std::string out;
  out.reserve(src.size());
  append_compact(out, src, escape_html);
  return out;
}

// Lays out JSON by tracking just strings and bracket depth; it does not validate, so `src` should
// be well-formed. Existing whitespace outside strings is dropped first, so input that is already
// indented works too.
std::string indent(std::string_view src, std::string_view prefix, std::string_view ind) {
  std::string out;
  out.reserve(src.size() * 2);
  bool in_string = false, escaped = false, need_indent = false;
  int depth = 0;
  for (char ch : src) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_string) {
      out.push_back(ch);
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (is_space(c)) continue;
    // The first byte of a non-empty container's content triggers the line break that was held back
    // at the opening bracket.
    if (need_indent && c != '}' && c != ']') {
      need_indent = false;
      ++depth;
      append_newline(out, prefix, ind, depth);
    }
    switch (c) {
      case '{':
      case '[':
        // Delayed so that empty objects and arrays stay "{}" and "[]".
        need_indent = true;
        out.push_back(ch);
        break;
      case ',':
        out.push_back(ch);
        append_newline(out, prefix, ind, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '}':
      case ']':
        // Still set means nothing came since the opening bracket, so depth was never raised and
        // must not be lowered.
        if (need_indent) {
          need_indent = false;
        } else {
          --depth;
          append_newline(out, prefix, ind, depth);
        }
        out.push_back(ch);
        break;
      case '"':
        in_string = true;
        out.push_back(ch);
        break;
      default:
        out.push_back(ch);
    }
  }
  return out;
}

Writer::Writer(WriterOptions options) : options_(options) {}

// Returns whether a comma is due before the next item and arms the flag for the one after. Outside
// of any container no comma is ever due. Call it exactly once per item, since a second call would
// report a comma that does not belong.
bool Writer::take_separator() {
  const bool comma = comma_;
  comma_ = depth_ != 0;
  return comma;
}

void Writer::before_value() {
  if (take_separator()) out_.push_back(',');
}

void Writer::reserve(size_t n) { out_.reserve(n); }

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  ++depth_;
  comma_ = false;
}

// The closed container is itself an item of its parent, so a comma is due next unless this was the
// outermost one.
void Writer::end_object() {
  out_.push_back('}');
  if (depth_ != 0) --depth_;
  comma_ = depth_ != 0;
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  ++depth_;
  comma_ = false;
}

void Writer::end_array() {
  out_.push_back(']');
  if (depth_ != 0) --depth_;
  comma_ = depth_ != 0;
}

// Writes comma, quotes and text in one go, or nothing at all. The 4 spare bytes are the comma, two
// quotes and the colon of a key.
bool Writer::plain_quoted(std::string_view s, bool key) {
  const bool comma = comma_;
  bool plain = false;
  appendWith(out_, s.size() + 4, [&](char* const start) {
    char* p = start;
    if (comma) *p++ = ',';
    *p++ = '"';
    p = copyPlain(p, s, options_.escape_html);
    if (p == nullptr) return start;
    plain = true;
    *p++ = '"';
    if (key) *p++ = ':';
    return p;
  });
  // The separator is taken only on success. On a refusal comma_ is unchanged, and the caller's
  // before_value still writes the comma.
  if (plain) take_separator();
  return plain;
}

void Writer::key(std::string_view name) {
  if (!plain_quoted(name, true)) {
    before_value();
    append_string(out_, name, options_.escape_html);
    out_.push_back(':');
  }
  // The value belongs directly after the colon, so the comma that the key has armed is cancelled.
  comma_ = false;
}

namespace {

// `,"key":` (the comma when `comma`) at `p`; the end.
[[gnu::always_inline]] inline char* putPlainKey(char* p, bool comma, std::string_view key) {
  if (comma) *p++ = ',';
  *p++ = '"';
  p = copyShort(p, key.data(), key.size());
  *p++ = '"';
  *p++ = ':';
  return p;
}

}  // namespace

// Copies the key without checking it, so it must hold nothing that needs an escape under the
// writer's options; use key() for any other text.
void Writer::plain_key(std::string_view key) {
  const bool comma = take_separator();
  appendWith(out_, key.size() + 4, [&](char* p) { return putPlainKey(p, comma, key); });
  comma_ = false;
}

void Writer::plain_member(std::string_view key, bool v) {
  const bool comma = take_separator();
  // 4 bytes for the comma, quotes and colon around the key, and 5 for "false".
  appendWith(out_, key.size() + 9, [&](char* p) {
    p = putPlainKey(p, comma, key);
    if (v) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  });
}

void Writer::plain_member(std::string_view key, int64_t v) {
  const bool comma = take_separator();
  // 4 bytes around the key and 20 for the number, the length of -9223372036854775808. The longest
  // unsigned value has 20 digits as well.
  appendWith(out_, key.size() + 24, [&](char* p) {
    p = putPlainKey(p, comma, key);
    return std::to_chars(p, p + 20, v).ptr;
  });
}

void Writer::plain_member(std::string_view key, uint64_t v) {
  const bool comma = take_separator();
  appendWith(out_, key.size() + 24, [&](char* p) {
    p = putPlainKey(p, comma, key);
    return std::to_chars(p, p + 20, v).ptr;
  });
}

// The key is written unchecked, as in plain_key, but the value is checked while it is copied.
void Writer::plain_member(std::string_view key, std::string_view v) {
  const bool comma = take_separator();
  bool plain = false;
  appendWith(out_, key.size() + v.size() + 6, [&](char* const start) {
    char* p = putPlainKey(start, comma, key);
    *p++ = '"';
    p = copyPlain(p, v, options_.escape_html);
    if (p == nullptr) return start;
    plain = true;
    *p++ = '"';
    return p;
  });
  if (!plain) {
    // The refused attempt appended nothing, so the key is written again. The separator has already
    // been taken, hence the saved `comma` and append_string in place of string(), which would add
    // a second comma.
    appendWith(out_, key.size() + 4, [&](char* p) { return putPlainKey(p, comma, key); });
    append_string(out_, v, options_.escape_html);
  }
}

void Writer::string(std::string_view s) {
  if (plain_quoted(s, false)) return;
  before_value();
  append_string(out_, s, options_.escape_html);
}

void Writer::boolean(bool b) {
  const bool comma = take_separator();
  appendWith(out_, 6, [&](char* p) {
    if (comma) *p++ = ',';
    if (b) {
      std::memcpy(p, "true", 4);
      return p + 4;
    }
    std::memcpy(p, "false", 5);
    return p + 5;
  });
}

void Writer::null() {
  before_value();
  out_ += "null";
}

namespace {

// An integer, after a comma when `comma`: at most 21 bytes.
template <class Int>
void appendInteger(std::string& out, bool comma, Int v) {
  appendWith(out, 21, [&](char* p) {
    if (comma) *p++ = ',';
    return std::to_chars(p, p + 20, v).ptr;
  });
}

}  // namespace

void Writer::int64(int64_t v) { appendInteger(out_, take_separator(), v); }

void Writer::uint64(uint64_t v) { appendInteger(out_, take_separator(), v); }

void Writer::float64(double v) {
  before_value();
  if (auto st = append_float(out_, v); !st) {
    fail(st.error());
    out_ += "null";  // keeps the text well formed; finish() reports the error
  }
}

// Writes null for an empty or invalid raw value (recording the error) and
// returns whether `json` is one valid value to be written by the caller.
bool Writer::begin_raw(std::string_view json) {
  before_value();
  // Empty raw text stands for null and is not an error; text that is present but malformed is.
  if (json.empty()) {
    out_ += "null";
    return false;
  }
  auto doc = Document::parse_in_place(json, ParseOptions{.strict = true});
  if (!doc) {
    fail(wrap("json: error calling MarshalJSON for type json.RawMessage", doc.error()));
    out_ += "null";
    return false;
  }
  return true;
}

void Writer::raw(std::string_view json) {
  if (begin_raw(json)) append_compact(out_, json, options_.escape_html);
}

// Skips the parse that raw() makes, so malformed input would go straight into the output.
// Whitespace is still removed and HTML escaping still applied.
void Writer::trusted_raw(std::string_view json) {
  before_value();
  append_compact(out_, json, options_.escape_html);
}

// Appends the bytes unchanged and unchecked: they must be one complete value, already escaped the
// way this writer's options ask for.
void Writer::encoded(std::string_view json) {
  before_value();
  out_.append(json);
}

// Validated like raw(), yet the bytes keep their whitespace and spelling, and no HTML escaping is
// applied.
void Writer::verbatim(std::string_view json) {
  if (!begin_raw(json)) return;
  out_.append(json);
}

void Writer::bytes(std::span<const uint8_t> data) {
  before_value();
  out_.push_back('"');
  // The Base64 alphabet contains no character that needs an escape, even with HTML escaping on.
  out_ += encoding::base64_encode(data, encoding::Base64::Std);
  out_.push_back('"');
}

void Writer::time(const Time& t) { put_time(take_separator(), {}, t); }

void Writer::put_time(bool comma, std::string_view plainKey, const Time& t) {
  // Formatted in place with its separator and key (reports write many); on
  // refusal the text is taken back to them and null written instead.
  const char* bad = nullptr;
  appendWith(out_, plainKey.size() + Time::kMaxRFC3339Size + 6, [&](char* p) {
    if (!plainKey.empty()) {
      p = putPlainKey(p, comma, plainKey);
    } else if (comma) {
      *p++ = ',';
    }
    // Leaves one byte free for the opening quote, which is filled in after the checks have passed.
    char* const text = p + 1;
    char* const end = put_rfc3339(text, t);
    // A four-digit year puts the first '-' at index 4, as in "2024-05-01". A year such as 10000
    // has a digit there and is refused.
    if (end - text < 5 || text[4] != '-') {
      bad = "year outside of range [0,9999]";
    } else if (end[-1] != 'Z') {
      // The hour part of the offset must stay below 24 in either direction: 86399 seconds is hour
      // 23 and passes, 86400 is hour 24 and does not.
      const int32_t off = t.offset_seconds() < 0 ? -t.offset_seconds() : t.offset_seconds();
      if (off / 3600 >= 24) bad = "timezone hour outside of range [0,23]";
    }
    if (bad != nullptr) {
      std::memcpy(p, "null", 4);
      return p + 4;
    }
    *p = '"';
    *end = '"';
    return end + 1;
  });
  if (bad != nullptr) {
    fail(errorf("json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: {}", bad));
  }
}

void Writer::plain_member(std::string_view key, const Time& t) {
  put_time(take_separator(), key, t);
}

// Formats `t` at `p` without quotes, reusing the text of a recently written time if there is one.
// It makes no range checks; put_time applies its own to cached and fresh text alike.
char* Writer::put_rfc3339(char* p, const Time& t) {
  for (std::uint8_t i = 0; i < times_used_; ++i) {
    const CachedTime& c = times_[i];
    if (c.t.identical(t)) {
      // Copies the whole array at a fixed size, so `p` needs room for all of it. Bytes beyond
      // c.size are overwritten or cut off afterwards.
      std::memcpy(p, c.text, sizeof c.text);
      return p + c.size;
    }
  }
  char* const end = t.write_rfc3339(p);
  const auto size = static_cast<std::size_t>(end - p);
  if (size <= sizeof CachedTime::text) {
    CachedTime& c = times_[times_next_];
    // Entries are replaced in turn, oldest first, and times_used_ stops growing once the table is
    // full.
    times_next_ = static_cast<std::uint8_t>((times_next_ + 1) % kCachedTimes);
    if (times_used_ < kCachedTimes) ++times_used_;
    c.t = t;
    c.size = static_cast<std::uint8_t>(size);
    std::memcpy(c.text, p, size);
  }
  return end;
}

// Writes whatever write_rfc3339 produces, without put_time's refusal of out-of-range years and
// offsets.
void Writer::time_text(const Time& t) {
  const bool comma = take_separator();
  // RFC 3339 text needs no escapes.
  appendWith(out_, Time::kMaxRFC3339Size + 3, [&](char* p) {
    if (comma) *p++ = ',';
    *p++ = '"';
    p = put_rfc3339(p, t);
    *p++ = '"';
    return p;
  });
}

void Writer::time_text(const TimeText& t) {
  if (t.zero_empty && t.t.is_zero()) {
    string("");
  } else {
    time_text(t.t);
  }
}

void Writer::plain_member(std::string_view key, const TimeText& t) {
  const bool comma = take_separator();
  appendWith(out_, key.size() + Time::kMaxRFC3339Size + 6, [&](char* p) {
    p = putPlainKey(p, comma, key);
    *p++ = '"';
    // A zero time under zero_empty leaves just the two quotes, the same result as time_text gives
    // for it.
    if (!t.zero_empty || !t.t.is_zero()) p = put_rfc3339(p, t.t);
    *p++ = '"';
    return p;
  });
}

// Later errors are dropped, so finish reports the first one, which is usually the cause.
void Writer::fail(Error err) {
  if (!error_) error_ = std::move(err);
}

// After an error no text is returned, not even the part written before it. Without indentation the
// buffer is moved out, so call this once, when all containers are closed.
Result<std::string> Writer::finish() {
  // Qualified because the member fail would otherwise hide the free function.
  if (error_) return qim::fail(*error_);
  if (options_.indent) return indent(out_, "", "  ");
  return std::move(out_);
}

// ---------------------------------------------------------------------------
// Generic values
// ---------------------------------------------------------------------------

namespace {

void write_generic_scalar(Writer& w, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: w.null(); return;
    case Kind::Bool: w.boolean(v.raw() == "true"); return;
    case Kind::Number: {
      // Numbers go through a double, as in a Go interface value: 1.0 comes out as 1, and
      // 9007199254740993 as 9007199254740992.
      auto d = v.as_double();
      if (!d) {
        w.fail(d.error());
        w.null();
        return;
      }
      w.float64(*d);
      return;
    }
    case Kind::String: {
      auto s = v.as_string();
      w.string(s ? *s : std::string());
      return;
    }
    default: return;
  }
}

// One open container of the generic re-encoding: an array walked by its
// iterator, or an object's members sorted by key with repeated keys dropped
// (the last one wins, as in a Go map).
struct GenericFrame {
  bool array = false;
  ItemIterator item, end;
  std::vector<std::pair<std::string, Value>> members;
  size_t next = 0;
};

// Writes the opening bracket and prepares the walk; write_generic writes the matching close when
// the frame runs out. `v` must be an array or an object.
GenericFrame open_generic(Writer& w, const Value& v) {
  GenericFrame f;
  if (v.kind() == Kind::Array) {
    f.array = true;
    auto items = v.items();
    f.item = items.begin();
    f.end = items.end();
    w.begin_array();
    return f;
  }
  std::vector<std::pair<std::string, Value>> all;
  all.reserve(v.size());
  for (const Member& m : v.members()) all.emplace_back(m.name(), m.value);
  // Stability keeps repeated keys in document order, so the last entry of each equal run is the
  // one that wins: {"b":1,"a":2,"b":3} becomes a = 2, b = 3. The loop only looks ahead, so it
  // never compares a string it has moved from.
  std::stable_sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i < all.size(); ++i)
    if (i + 1 == all.size() || all[i + 1].first != all[i].first) f.members.push_back(std::move(all[i]));
  w.begin_object();
  return f;
}

}  // namespace

// Iterative, so that the deepest document the reader accepts cannot exhaust
// the stack of a thread.
void write_generic(Writer& w, const Value& root) {
  if (root.kind() != Kind::Array && root.kind() != Kind::Object) {
    write_generic_scalar(w, root);
    return;
  }
  std::vector<GenericFrame> stack;
  stack.push_back(open_generic(w, root));
  while (!stack.empty()) {
    // Valid only until the push_back below, which may move the frames. That is why the iterator or
    // index advances first and the child is held in `next`, a separate Value.
    GenericFrame& f = stack.back();
    Value next;
    if (f.array) {
      if (f.item == f.end) {
        w.end_array();
        stack.pop_back();
        continue;
      }
      next = *f.item;
      ++f.item;
    } else {
      if (f.next == f.members.size()) {
        w.end_object();
        stack.pop_back();
        continue;
      }
      auto& m = f.members[f.next++];
      w.key(m.first);
      next = m.second;
    }
    if (next.kind() == Kind::Array || next.kind() == Kind::Object) stack.push_back(open_generic(w, next));
    else write_generic_scalar(w, next);
  }
}

Result<Any> Any::from_value(const Value& v) {
  if (v.is_null()) return Any();
  // HTML escaping is off here, so the normalized text keeps <, > and & as they are.
  Writer w(WriterOptions{.indent = false, .escape_html = false});
  write_generic(w, v);
  auto text = w.finish();
  if (!text) return fail(text.error());
  return from_normalized(std::move(*text));
}

Result<Any> Any::parse(std::string_view json) {
  auto doc = Document::parse(json, ParseOptions{.strict = true});
  if (!doc) return fail(doc.error());
  // The document ends with this call; the result is built from newly written text, so no Value
  // into it is left over.
  return from_value(doc->root());
}

// ---------------------------------------------------------------------------
// Record helpers
// ---------------------------------------------------------------------------

ObjectWriter::ObjectWriter(Writer& w) : w_(w) { w_.begin_object(); }

// Closes the object at scope exit if end() has not been called. Call end() earlier when more has
// to be written to the enclosing container within the same scope.
ObjectWriter::~ObjectWriter() { end(); }

void ObjectWriter::end() {
  // Makes repeated calls harmless, so that the destructor cannot write a second closing brace.
  if (!open_) return;
  open_ = false;
  w_.end_object();
}

ObjectReader::ObjectReader(const Value& v, const Scope& at, std::string_view record, std::string_view go_type)
    : v_(v), at_(at), record_(record) {
  // A null is neither an object nor an error, as in Go, where null leaves a struct unchanged;
  // other kinds record a type error at the value's own offset.
  if (v.kind() == Kind::Object) object_ = true;
  else if (!v.is_null()) note(v.offset(), type_error(kind_name(v.kind()), at, go_type));
}

void ObjectReader::note(size_t offset, Error err) {
  // Keeps the error that lies earliest in the text, whatever order the fields are read in; at
  // equal offsets the first one noted stays.
  if (!err_ || offset < err_->first) err_.emplace(offset, std::move(err));
}

Status ObjectReader::finish() const {
  if (err_) return fail(err_->second);
  return ok();
}

}  // namespace qim::json
