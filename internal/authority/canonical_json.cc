/*
 * Turns JSON text into its canonical bytes in two passes: the parser builds a flat document, and
 * the writer walks it from the root. Strings are decoded and numbers turned into doubles while
 * parsing, so different spellings of one value are already equal before anything is written.
 * Object members are sorted and repeated keys dropped as each object closes, which lets the writer
 * emit them in stored order. A container is added after its children, so the root is the last
 * node, and the writer relies on that.
 */
#include "internal/authority/canonical_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/authority/errors.h"
#include "internal/platform/json.h"
#include "internal/platform/strings.h"

namespace qim::authority {
namespace {

// The parsed document is a flat table of nodes; containers refer to their
// children by index into one pool. Nothing recurses, neither the parse, the
// write, nor the destruction, whatever the nesting.
enum class Kind : uint8_t { Null, False, True, Number, String, Array, Object };

// For {"a":true} the key is string 0, the literal is node 0, the pool holds 0, 0, and the object
// is node 1 with index 0 and count 1.
struct Node {
  Kind kind;
  uint32_t index = 0;  // Number: into numbers; String: into strings; containers: into pool
  uint32_t count = 0;  // containers: elements (arrays) or members (objects, two pool slots each)
};

// A pool slot means different things by owner: an array's slots are node indices, while an
// object's alternate between an index into `strings` for the key and a node index for the value.
// Members dropped as repeats leave their strings and nodes behind, with nothing in the pool
// pointing to them.
struct Document {
  std::vector<Node> nodes;
  std::vector<double> numbers;
  std::vector<std::string> strings;
  std::vector<uint32_t> pool;
};

// Quotes an offending byte for a parser message, as in "invalid character 'x'".
std::string quote_char(unsigned char c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    default: break;
  }
  // Printable ASCII is shown as it is; any other byte is shown in hex, so 0xef reads '\xef' and
  // the message stays plain ASCII.
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", static_cast<char>(c));
  return fmt::format("'\\x{:02x}'", c);
}

// Expects a code point up to U+10FFFF that is not a surrogate; the callers replace lone surrogates
// first. U+00E9 takes the two-byte form: 0xc0 | 3 is 0xc3, and 0x80 | 0x29 is 0xa9.
void append_utf8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

constexpr uint32_t kReplacement = 0xfffd;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Good for one parse: the finished document is moved out, and the position, open frames and range
// error are not reset.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  // Parses the whole input; on success the document's root is its last node.
  Result<Document> parse() {
    if (auto st = run(); !st) return fail(st.error());
    if (range_error_) return fail(*range_error_);
    return std::move(doc_);
  }

 private:
  struct Frame {
    bool object;
    std::vector<uint32_t> items;  // arrays: values; objects: key string, value node pairs
  };

  Error syntax(std::string msg) const { return Error(std::move(msg)); }
  // `pos_` must already stand on the offending byte. At the end of the input there is no such
  // byte, and the context gives way to the end-of-input message.
  Error unexpected(std::string_view context) const {
    if (pos_ >= in_.size()) return syntax("unexpected end of JSON input");
    return syntax(fmt::format("invalid character {} {}", quote_char(in_[pos_]), context));
  }

  bool eof() const { return pos_ >= in_.size(); }
  // Reads without a bounds check, so callers test eof() first or know that a byte is there.
  char peek() const { return in_[pos_]; }
  void skip_ws() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  uint32_t add_node(Node n) {
    doc_.nodes.push_back(n);
    return static_cast<uint32_t>(doc_.nodes.size() - 1);
  }

  // The outer loop reads the start of a value; the inner loop attaches a finished value to its
  // container. Opening a non-empty container continues the outer loop for its first value, a comma
  // breaks back to it for the next one, and a closing bracket stays in the inner loop because the
  // container is now itself a finished value.
  Status run() {
    skip_ws();
    for (;;) {
      // A value starts here.
      std::optional<uint32_t> value;
      if (eof()) return fail(syntax("unexpected end of JSON input"));
      char c = peek();
      if (c == '{' || c == '[') {
        // Tested before the frame is pushed, so exactly kMaxJSONDepth containers may be open and
        // the next one is refused.
        if (static_cast<int>(stack_depth_) >= kMaxJSONDepth) {
          return fail(syntax("exceeded max depth"));
        }
        ++pos_;
        push_frame(c == '{');
        skip_ws();
        // An empty container is accepted only here, straight after its opening bracket. After a
        // comma a value or key is required, which is why "[1,]" fails.
        if (!eof() && peek() == (c == '{' ? '}' : ']')) {
          ++pos_;
          value = close_frame();
        } else if (c == '{') {
          if (auto st = parse_key(); !st) return st;
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        auto s = parse_string();
        if (!s) return fail(s.error());
        doc_.strings.push_back(std::move(*s));
        value = add_node(
            {Kind::String, static_cast<uint32_t>(doc_.strings.size() - 1), 0});
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto n = parse_number();
        if (!n) return fail(n.error());
        doc_.numbers.push_back(*n);
        value = add_node({Kind::Number, static_cast<uint32_t>(doc_.numbers.size() - 1), 0});
      } else if (c == 't' || c == 'f' || c == 'n') {
        auto k = parse_literal();
        if (!k) return fail(k.error());
        value = add_node({*k, 0, 0});
      } else {
        return fail(unexpected("looking for beginning of value"));
      }

      // A value is complete: hand it to its container, closing containers
      // as long as their closing bracket follows.
      for (;;) {
        // With no container open the finished value is the root, and only white space may follow
        // it.
        if (stack_depth_ == 0) {
          skip_ws();
          if (!eof()) return fail(unexpected("after top-level value"));
          return ok();
        }
        // The reference stays valid through this pass, since parse_key() adds to the frame's items
        // but does not push a frame.
        Frame& top = stack_[stack_depth_ - 1];
        top.items.push_back(*value);
        skip_ws();
        if (eof()) return fail(syntax("unexpected end of JSON input"));
        c = peek();
        if (top.object) {
          if (c == ',') {
            ++pos_;
            skip_ws();
            if (auto st = parse_key(); !st) return st;
            break;
          }
          if (c != '}') return fail(unexpected("after object key:value pair"));
        } else {
          if (c == ',') {
            ++pos_;
            skip_ws();
            break;
          }
          if (c != ']') return fail(unexpected("after array element"));
        }
        ++pos_;
        // The closed container becomes the value to hand to its parent, so a run such as "]]]"
        // unwinds by looping.
        value = close_frame();
      }
    }
  }

  void push_frame(bool object) {
    // `stack_depth_`, not the vector's size, tells how many frames are open. Closed frames stay in
    // the vector, so their item buffers are reused by later containers.
    if (stack_depth_ == stack_.size()) stack_.emplace_back();
    Frame& f = stack_[stack_depth_++];
    f.object = object;
    f.items.clear();
  }

  // Moves the innermost open container into the pool and returns its node.
  uint32_t close_frame() {
    // Lowering the depth does not destroy the frame, so `f` can still be read below.
    Frame& f = stack_[--stack_depth_];
    // Inner containers have already put their slots in the pool, so the ones added from here on
    // are contiguous, as index and count require.
    Node n{f.object ? Kind::Object : Kind::Array, static_cast<uint32_t>(doc_.pool.size()), 0};
    if (!f.object) {
      n.count = static_cast<uint32_t>(f.items.size());
      doc_.pool.insert(doc_.pool.end(), f.items.begin(), f.items.end());
      return add_node(n);
    }
    // Members sorted by key bytes; of repeated keys the last one stays.
    std::vector<uint32_t> order(f.items.size() / 2);
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    auto key = [&](uint32_t m) -> const std::string& { return doc_.strings[f.items[2 * m]]; };
    // The sort must be stable: equal keys keep their input order, so the last of a run is the one
    // written last. std::string compares its chars as unsigned bytes, which puts "z" before a key
    // starting with 0xc3.
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
    for (size_t i = 0; i < order.size(); ++i) {
      // A member is skipped when its right neighbour has the same key. For {"a":1,"b":0,"a":3} the
      // order is 0, 2, 1; member 0 is skipped, and members 2 and 1 remain.
      if (i + 1 < order.size() && key(order[i]) == key(order[i + 1])) continue;
      doc_.pool.push_back(f.items[2 * order[i]]);
      doc_.pool.push_back(f.items[2 * order[i] + 1]);
      ++n.count;
    }
    return add_node(n);
  }

  // Reads `"key"` and the colon after it; the key goes into the open frame.
  Status parse_key() {
    if (eof() || peek() != '"') return fail(unexpected("looking for beginning of object key string"));
    auto s = parse_string();
    if (!s) return fail(s.error());
    doc_.strings.push_back(std::move(*s));
    // The key goes in before its value is read, and run() appends the value's node next, which
    // keeps the items in pairs.
    stack_[stack_depth_ - 1].items.push_back(static_cast<uint32_t>(doc_.strings.size() - 1));
    skip_ws();
    if (eof() || peek() != ':') return fail(unexpected("after object key"));
    ++pos_;
    skip_ws();
    return ok();
  }

  // Four hexadecimal digits of a \u escape at `at`, or -1 when not there.
  int u4(size_t at) const {
    if (at + 6 > in_.size() || in_[at] != '\\' || in_[at + 1] != 'u') return -1;
    int r = 0;
    for (size_t i = at + 2; i < at + 6; ++i) {
      int h = hex_value(in_[i]);
      if (h < 0) return -1;
      r = r * 16 + h;
    }
    return r;
  }

  Result<std::string> parse_string() {
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      if (eof()) return fail(syntax("unexpected end of JSON input"));
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c < 0x20) return fail(unexpected("in string literal"));
      if (c == '\\') {
        if (pos_ + 1 >= in_.size()) return fail(syntax("unexpected end of JSON input"));
        char e = in_[pos_ + 1];
        switch (e) {
          case '"': out.push_back('"'); pos_ += 2; continue;
          case '\\': out.push_back('\\'); pos_ += 2; continue;
          case '/': out.push_back('/'); pos_ += 2; continue;
          case 'b': out.push_back('\b'); pos_ += 2; continue;
          case 'f': out.push_back('\f'); pos_ += 2; continue;
          case 'n': out.push_back('\n'); pos_ += 2; continue;
          case 'r': out.push_back('\r'); pos_ += 2; continue;
          case 't': out.push_back('\t'); pos_ += 2; continue;
          case 'u': break;
          default:
            // Steps past the backslash so that the message names the letter after it.
            ++pos_;
            return fail(unexpected("in string escape code"));
        }
        // Checking digit by digit puts the error on the first bad one. Once all four pass, the
        // u4() call below cannot return -1, and its cast to unsigned is sound.
        for (size_t i = pos_ + 2; i < pos_ + 6; ++i) {
          if (i >= in_.size()) {
            pos_ = i;
            return fail(syntax("unexpected end of JSON input"));
          }
          if (hex_value(in_[i]) < 0) {
            pos_ = i;
            return fail(unexpected("in \\u hexadecimal character escape"));
          }
        }
        uint32_t r = static_cast<uint32_t>(u4(pos_));
        pos_ += 6;
        if (r >= 0xd800 && r < 0xe000) {
          // Only a high surrogate directly followed by an escaped low one
          // makes a character; anything else is one U+FFFD, and what
          // follows is read on its own.
          int r2 = u4(pos_);
          if (r < 0xdc00 && r2 >= 0xdc00 && r2 < 0xe000) {
            pos_ += 6;
            r = 0x10000 + ((r - 0xd800) << 10) + (static_cast<uint32_t>(r2) - 0xdc00);
          } else {
            r = kReplacement;
          }
        }
        append_utf8(out, r);
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      auto [rune, n] = strings::DecodeRune(in_.substr(pos_));
      if (rune < 0) {
        append_utf8(out, kReplacement);  // one per invalid byte
        ++pos_;
      } else {
        out.append(in_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  Result<double> parse_number() {
    size_t start = pos_;
    auto digit = [&] { return !eof() && peek() >= '0' && peek() <= '9'; };
    if (peek() == '-') ++pos_;
    if (!digit()) return fail(unexpected("in numeric literal"));
    // A leading zero ends the integer part, so in "01" the 1 is left over and refused by whatever
    // expects the next token.
    if (peek() == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!eof() && peek() == '.') {
      ++pos_;
      if (!digit()) return fail(unexpected("after decimal point in numeric literal"));
      while (digit()) ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) return fail(unexpected("in exponent of numeric literal"));
      while (digit()) ++pos_;
    }
    std::string_view text = in_.substr(start, pos_ - start);
    double v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // On a range error from_chars leaves `v` unchanged and does not tell too small from too large,
    // so the text itself has to decide below.
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(v)) return v;
    // Out of range: too small reads as a signed zero, too large is refused
    // (after the rest of the input has been checked for syntax errors).
    bool negative = text.front() == '-';
    if (tiny_magnitude(text)) return negative ? -0.0 : 0.0;
    // The first number out of range is the one reported. The 0.0 returned in its place only lets
    // the syntax check go on, since parse() then fails with the stored error.
    if (!range_error_) {
      constexpr size_t kShown = 40;
      range_error_ = Error(fmt::format("number {}{} is too large for a double",
                                       text.substr(0, kShown), text.size() > kShown ? "..." : ""));
    }
    return 0.0;
  }

  // True when a syntactically valid number text lies below 1 in magnitude
  // (its first significant digit is after the decimal point).
  static bool tiny_magnitude(std::string_view text) {
    size_t i = text.front() == '-' ? 1 : 0;
    int64_t int_digits = 0;
    int64_t lead = -1;  // position of the first non-zero digit among all mantissa digits
    int64_t pos = 0;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      if (text[i] == '.') {
        fraction = true;
        continue;
      }
      if (!fraction) ++int_digits;
      if (lead < 0 && text[i] != '0') lead = pos;
      ++pos;
    }
    if (lead < 0) return true;  // all zeros
    int64_t exp = 0;
    bool exp_negative = false;
    if (i < text.size()) {
      ++i;
      if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
      for (; i < text.size(); ++i) {
        // The cap keeps an exponent of any length from overflowing, while its sign and great size
        // still decide the result.
        exp = std::min<int64_t>(exp * 10 + (text[i] - '0'), int64_t{1} << 40);
      }
    }
    if (exp_negative) exp = -exp;
    // Decimal exponent of the leading digit.
    int64_t e10 = int_digits - 1 - lead + exp;
    // Only numbers outside the double range get here, so the sign of the exponent settles it:
    // 1e-400 gives 1 - 1 - 0 - 400 = -400, too small, while 0.05e400 gives 1 - 1 - 2 + 400 = 398,
    // too large.
    return e10 < 0;
  }

  Result<Kind> parse_literal() {
    struct Lit {
      std::string_view text;
      Kind kind;
    };
    static constexpr Lit lits[] = {{"true", Kind::True}, {"false", Kind::False}, {"null", Kind::Null}};
    for (const Lit& l : lits) {
      if (l.text[0] != peek()) continue;
      // `pos_` moves along with the comparison, so an error names the byte that differs: "nul l"
      // fails on the space, with 'l' expected.
      for (size_t i = 1; i < l.text.size(); ++i) {
        ++pos_;
        if (eof()) return fail(syntax("unexpected end of JSON input"));
        if (peek() != l.text[i]) {
          return fail(unexpected(
              fmt::format("in literal {} (expecting '{}')", l.text, l.text[i])));
        }
      }
      ++pos_;
      return l.kind;
    }
    return fail(unexpected("looking for beginning of value"));
  }

  // A view, so the input must outlive the parser; the finished document holds copies and does not
  // depend on it.
  std::string_view in_;
  size_t pos_ = 0;
  Document doc_;
  std::vector<Frame> stack_;
  size_t stack_depth_ = 0;
  std::optional<Error> range_error_;
};

// Needs at least one node, which a successful parse provides. The frames point into `doc.nodes`,
// which does not change during the walk.
std::string write_document(const Document& doc) {
  std::string out;
  struct Frame {
    const Node* node;
    uint32_t next;
  };
  std::vector<Frame> stack;
  auto emit = [&](uint32_t index) {
    const Node& n = doc.nodes[index];
    switch (n.kind) {
      case Kind::Null: out += "null"; break;
      case Kind::True: out += "true"; break;
      case Kind::False: out += "false"; break;
      case Kind::Number:
        // Parsed numbers are finite, which is all append_float can refuse.
        (void)json::append_float(out, doc.numbers[n.index]);
        break;
      case Kind::String: json::append_string(out, doc.strings[n.index]); break;
      case Kind::Array:
      case Kind::Object:
        out.push_back(n.kind == Kind::Array ? '[' : '{');
        stack.push_back({&n, 0});
        break;
    }
  };
  emit(static_cast<uint32_t>(doc.nodes.size() - 1));
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = *f.node;
    // `next` counts elements or members, not pool slots; for objects it is doubled below to find
    // the key, with the value one slot further on.
    if (f.next == n.count) {
      out.push_back(n.kind == Kind::Array ? ']' : '}');
      stack.pop_back();
      continue;
    }
    if (f.next > 0) out.push_back(',');
    uint32_t child;
    if (n.kind == Kind::Array) {
      child = doc.pool[n.index + f.next];
    } else {
      json::append_string(out, doc.strings[doc.pool[n.index + 2 * f.next]]);
      out.push_back(':');
      child = doc.pool[n.index + 2 * f.next + 1];
    }
    ++f.next;
    emit(child);  // may grow the stack; `f` is not used after this
  }
  return out;
}

}  // namespace

Result<std::string> CanonicalJSON(std::string_view raw) {
  // Zero bytes get their own message; input of white space alone goes on to the parser and fails
  // there as an unexpected end.
  if (raw.empty()) return fail(ErrInvalidPayload.wrap("empty payload"));
  auto doc = Parser(raw).parse();
  if (!doc) return fail(ErrInvalidPayload.wrap("invalid json: " + doc.error().message()));
  return write_document(*doc);
}

}  // namespace qim::authority
