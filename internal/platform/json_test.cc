/*
 * These tests pin the JSON writer, reader and record layer to exact bytes and exact error texts,
 * in the forms Go's JSON package uses. On the way out, values go through Writer calls or an
 * ObjectWriter, and the text or the failure comes back from finish(). On the way in, text becomes
 * a Document whose Values are looked up, decoded or read into records. Flags and Reply join the
 * two halves: their write_json and read_json overloads are what marshal and unmarshal are tested
 * with. A closing fuzz loop drives the same paths with damaged input from a fixed seed.
 */
#include "internal/platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace qim::json {
namespace {

// Folds success and failure into one string so that a single EXPECT_EQ covers both. JSON text
// cannot start with the letter e, so the "error: " prefix cannot be mistaken for written output.
std::string must(Result<std::string> r) {
  if (!r) return "error: " + r.error().message();
  return *r;
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------

TEST(JsonWriterTest, FloatsInGoForm) {
  // The rows sit on both sides of the switch to exponent form: 0.000001 stays plain while 9.99e-7
  // does not, and 1e20 is spelled out while 1e21 is not. Exponents carry no padding zero (1e-7,
  // not 1e-07), negative zero keeps its sign, and the digits are the shortest that read back the
  // same, so 1.2345678901234567e19 is filled up with zeros.
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {1.0, "1"},
      {1e-7, "1e-7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e16, "10000000000000000"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {9.99e-7, "9.99e-7"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1.5e-10, "1.5e-10"},
      {1.2345678901234567e19, "12345678901234567000"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {100, "100"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(append_float(out, c.in));
    EXPECT_EQ(out, c.want) << c.want;
  }
  // One string is shared by the three refused values, so the check that it is still empty shows
  // that a failed append leaves no partial text behind.
  std::string out;
  EXPECT_EQ(append_float(out, std::nan("")).error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(append_float(out, -INFINITY).error().message(), "json: unsupported value: -Inf");
  EXPECT_EQ(append_float(out, INFINITY).error().message(), "json: unsupported value: +Inf");
  EXPECT_EQ(out, "");
  // A Writer reports a bad value at finish(), not at the call that wrote it. The array is opened,
  // given a good number and closed as usual, yet finish() returns the NaN error in place of the
  // text.
  Writer w;
  w.begin_array();
  w.float64(1);
  w.float64(NAN);
  w.end_array();
  EXPECT_EQ(must(w.finish()), "error: json: unsupported value: NaN");
}

TEST(JsonWriterTest, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    const char* want;
  } cases[] = {
      {"plain", true, R"("plain")"},
      {"<a href=\"x\">&</a>", true, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"<&>", false, R"("<&>")"},
      {"line\u2028para\u2029", true, R"("line\u2028para\u2029")"},
      {"line\u2028", false, R"("line\u2028")"},
      {"\n\r\t\b\f\x01\x1f\x7f", true, "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"back\\slash /", true, R"("back\\slash /")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true, "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xfe", true, R"("bad\ufffd\ufffd")"},
      {"cut\xe2\x82", true, R"("cut\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", true, R"("surrogate\ufffd\ufffd\ufffd")"},
      {"overlong\xc0\xaf", true, R"("overlong\ufffd\ufffd")"},
      {std::string("nul\0x", 5), true, R"("nul\u0000x")"},
  };
  for (const auto& c : cases) {
    std::string out;
    append_string(out, c.in, c.html);
    EXPECT_EQ(out, c.want) << c.want;
  }
}

// Keys and values are checked for escapes a word at a time: a byte that
// needs one anywhere in a long or short text, or a text too long for the
// quick path, is written exactly as append_string writes it.
TEST(JsonWriterTest, KeysAndStringsEscapeAtEveryPosition) {
  // These mix bytes that need an escape in both modes, bytes that need one in HTML mode alone, and
  // bytes that merely look suspicious, such as 0x7f, a space or valid UTF-8. The last group
  // catches a quick check that escapes too much.
  const std::string specials[] = {"\"", "\\", "<", ">", "&", "\x01", "\x1f", "\x7f", " ",
                                  "\xc3\xa9", "\xe2\x80\xa8", "\xff", std::string(1, '\0')};
  for (const bool html : {true, false}) {
    // Lengths around the word-wise escape check and the short copies.
    for (const std::size_t len : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 300}) {
      for (const std::string& special : specials) {
        // Short texts try each position. The 300-byte text steps by 37, which still reaches each
        // offset within an eight-byte word: 0, 37, 74, 111, 148, 185, 222, 259 and 296 leave the
        // remainders 0, 5, 2, 7, 4, 1, 6, 3 and 0.
        for (std::size_t at = 0; at < len; at += len > 40 ? 37 : 1) {
          std::string text(len, 'k');
          // One 'k' makes way for the whole special, so a multi-byte special lengthens the text:
          // with the three-byte one, a len of 8 gives 10 bytes.
          text.replace(at, 1, special);
          // The expected text joins append_string results with hand-written punctuation, which
          // makes append_string the reference for keys and strings alike. The text is written as a
          // key, as a first element and as an element after a comma, since the bytes before it
          // differ in each place.
          std::string want = "{";
          append_string(want, text, html);
          want += ":[";
          append_string(want, text, html);
          want += ",";
          append_string(want, text, html);
          want += "]}";
          Writer w(WriterOptions{.indent = false, .escape_html = html});
          w.begin_object();
          w.key(text);
          w.begin_array();
          w.string(text);
          w.string(text);
          w.end_array();
          w.end_object();
          EXPECT_EQ(must(w.finish()), want) << "html " << html << " len " << len << " at " << at;
        }
      }
    }
  }
}

TEST(JsonWriterTest, CompactAndIndentedRecordsWithRaw) {
  // One builder feeds three writers, so differences between their outputs come from the options
  // alone. The ObjectWriter must go out of scope before finish() is called, because nothing else
  // here writes the closing brace.
  auto build = [](Writer& w) {
    ObjectWriter o(w);
    o.field("name", "n<1>")
        .field("count", int64_t{-3})
        .field("big", uint64_t{18446744073709551615u})
        .field("ok", true)
        .field("none", std::optional<std::string>())
        .field("empty_list", std::vector<int>{})
        .field("empty_map", std::map<std::string, int>{})
        .field("raw", Raw(" { \"b\" : [1, 2 ,{}], \"a\":\"x < y\" , \"e\": [ ] } "))
        .field("nil_raw", Raw())
        .field("bytes", std::vector<uint8_t>{0xfb, 0xff})
        .field("map", std::map<std::string, std::string>{{"b", "2"}, {"B", "1"}, {"a", "3"}});
  };
  // The default options give compact output with HTML escapes. Raw text loses its spaces and gains
  // the escapes but keeps its own key order (b, a, e), while map keys come out in byte order, B
  // before a. The bytes 0xfb 0xff split into the six-bit groups 62, 63 and 60, which standard
  // base64 writes as "+/8=".
  Writer compact_w;
  build(compact_w);
  EXPECT_EQ(must(compact_w.finish()),
            R"({"name":"n\u003c1\u003e","count":-3,"big":18446744073709551615,"ok":true,"none":null,)"
            R"("empty_list":[],"empty_map":{},"raw":{"b":[1,2,{}],"a":"x \u003c y","e":[]},"nil_raw":null,)"
            R"("bytes":"+/8=","map":{"B":"1","a":"3","b":"2"}})");

  // Indenting reaches into the raw value too, whose nested array is spread out at its proper
  // depth. Empty lists and objects stay closed up as [] and {} with no line break inside.
  Writer indented(WriterOptions{.indent = true});
  build(indented);
  EXPECT_EQ(must(indented.finish()), R"({
  "name": "n\u003c1\u003e",
  "count": -3,
  "big": 18446744073709551615,
  "ok": true,
  "none": null,
  "empty_list": [],
  "empty_map": {},
  "raw": {
    "b": [
      1,
      2,
      {}
    ],
    "a": "x \u003c y",
    "e": []
  },
  "nil_raw": null,
  "bytes": "+/8=",
  "map": {
    "B": "1",
    "a": "3",
    "b": "2"
  }
})");

  // The option must also reach text inside the raw value, so the search looks for its unescaped "x
  // < y".
  Writer no_html(WriterOptions{.escape_html = false});
  build(no_html);
  EXPECT_NE(must(no_html.finish()).find(R"("raw":{"b":[1,2,{}],"a":"x < y","e":[]})"), std::string::npos);
}

// Raw text is checked as one complete value, so both a syntax error and a second value after the
// first are refused. A JSON time takes years 0 to 9999; the failure names the Go type and method,
// and like the others it surfaces at finish().
TEST(JsonWriterTest, InvalidRawAndTimesFail) {
  Writer w;
  w.raw("{\"a\":}");
  EXPECT_EQ(must(w.finish()),
            "error: json: error calling MarshalJSON for type json.RawMessage: invalid character '}' looking for "
            "beginning of value");
  Writer w2;
  w2.raw("1 2");
  EXPECT_EQ(must(w2.finish()),
            "error: json: error calling MarshalJSON for type json.RawMessage: invalid character '2' after top-level "
            "value");
  Writer w3;
  w3.time(Time::from_civil(10000, 1, 1, 0, 0, 0));
  EXPECT_EQ(must(w3.finish()),
            "error: json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range "
            "[0,9999]");
  // The default Time is the first instant of year 1 and is still a valid value. The parsed one
  // shows that the offset and the fraction survive as given, rather than being turned into UTC.
  Writer w4;
  w4.begin_array();
  w4.time(Time());
  w4.time(Time::parse_rfc3339("2006-01-02T15:04:05.5+02:00").value());
  w4.end_array();
  EXPECT_EQ(must(w4.finish()), R"(["0001-01-01T00:00:00Z","2006-01-02T15:04:05.5+02:00"])");
  // A time shown as text takes any year; empty keys and strings stay quoted.
  Writer w5;
  // The empty key and empty string check that quotes are written even with nothing between them.
  // The integers are the extremes of both 64-bit types, which would lose digits if they passed
  // through a double.
  w5.begin_object();
  w5.key("");
  w5.begin_array();
  w5.time_text(Time::from_civil(10000, 1, 1, 0, 0, 0));
  w5.time_text(Time::from_unix(1136214245, 500000000));
  w5.string("");
  w5.int64(std::numeric_limits<int64_t>::min());
  w5.uint64(std::numeric_limits<uint64_t>::max());
  w5.boolean(false);
  w5.end_array();
  w5.end_object();
  EXPECT_EQ(must(w5.finish()),
            R"({"":["10000-01-01T00:00:00Z","2006-01-02T15:04:05.5Z","",-9223372036854775808,)"
            R"(18446744073709551615,false]})");
}

// A writer keeps the texts of the last few times it wrote; each time still
// reads as its own text: the same instant in other offsets, more distinct
// times than are kept, in turn, and a refused time after its text was kept.
TEST(JsonWriterTest, RepeatedTimesWriteTheirOwnText) {
  const Time t = Time::from_unix(1797000000, 123456789);
  // Seven distinct times in eleven places. Some are near twins: t and t plus one nanosecond differ
  // in the last digit, and t at other offsets is the same instant with another text. A lookup that
  // compared instants or whole seconds alone would hand back the wrong text.
  const Time times[] = {t,
                        t.in_offset(3600),
                        t,
                        Time(),
                        t + std::chrono::nanoseconds(1),
                        t.in_offset(-5400),
                        Time::from_unix(1797000000),
                        t,
                        Time(),
                        t.in_offset(3600),
                        Time::from_unix(1797000000, 100)};
  Writer w(WriterOptions{.indent = false, .escape_html = false});
  std::string want = "{";
  {
    ObjectWriter o(w);
    // Later rounds begin with whatever texts the round before left behind, so times are met again
    // after others have pushed in between.
    for (int round = 0; round < 3; ++round) {
      for (const Time& at : times) {
        // The expected text is formatted afresh for each time, independently of anything the
        // writer has kept.
        const std::string text = "\"" + at.format_rfc3339() + "\"";
        o.field("at", at).field("text", TimeText{at}).field("or_empty", TimeText{at, true});
        // The string starts as a lone brace, so a size above 1 means a member is already there and
        // a comma is due. A TimeText with its flag set turns the zero time into an empty string;
        // other times read the same in all three fields.
        want += (want.size() > 1 ? ",\"at\":" : "\"at\":") + text + ",\"text\":" + text +
                ",\"or_empty\":" + (at.is_zero() ? std::string("\"\"") : text);
      }
    }
  }
  EXPECT_EQ(must(w.finish()), want + "}");

  const Time far = Time::from_civil(10000, 1, 1, 0, 0, 0);
  Writer refused;
  // The order matters: time_text accepts year 10000 first, and time must then refuse the same
  // value. A writer that reused the kept text without checking the year again would let it
  // through.
  refused.begin_array();
  refused.time_text(far);
  refused.time(far);
  refused.end_array();
  EXPECT_EQ(must(refused.finish()),
            "error: json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year outside of range "
            "[0,9999]");
}

// Members under literal keys (written in one append each) read exactly as
// the same members written key and value apart: texts that need escapes in
// one mode or both, numbers at their limits, times of every form, refused
// times, and keys a literal cannot skip the scan for.
TEST(JsonWriterTest, LiteralKeyMembersMatchKeyAndValueWrittenApart) {
  // "ab<" and "r&2" need escapes in HTML mode alone, the quote, tab and newline in both modes, and
  // the 40-byte text makes the value long.
  const std::string texts[] = {"",         "a",   "ab<",        "x\"y",   "tab\there",
                               "\xc3\xa9", "r&2", "plain-text", "line\n", std::string(40, 'k')};
  const Time times[] = {Time(), Time::from_unix(1136214245, 500000000),
                        Time::from_unix(1797000000, 123456789), Time::from_unix(1797000000, 100),
                        Time::parse_rfc3339("2006-01-02T15:04:05.5+02:00").value()};
  for (const bool html : {true, false}) {
    // Both writers get the same members in the same order: apart through key and value calls,
    // joined through ObjectWriter fields. Each addition to one side needs its twin on the other or
    // the final comparison fails.
    Writer apart(WriterOptions{.indent = false, .escape_html = html});
    Writer joined(WriterOptions{.indent = false, .escape_html = html});
    apart.begin_object();
    {
      // The inner block ends the ObjectWriter's life, which closes the object, before
      // joined.finish() is called. The apart writer needs its end_object() spelled out instead.
      ObjectWriter o(joined);
      for (const std::string& t : texts) {
        apart.key("text");
        apart.string(t);
        o.field("text", t);
      }
      for (const std::int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{0}, int64_t{7}}) {
        apart.key("n");
        apart.int64(v);
        o.field("n", v);
      }
      apart.key("u");
      apart.uint64(std::numeric_limits<uint64_t>::max());
      o.field("u", std::numeric_limits<uint64_t>::max());
      apart.key("b");
      apart.boolean(true);
      o.field("b", true);
      for (const Time& t : times) {
        apart.key("at");
        apart.time(t);
        o.field("at", t);
      }
      // Not skipped: a literal key with characters that need escapes.
      apart.key("a<b\"c");
      apart.string("v");
      o.field("a<b\"c", "v");
      apart.key("list");
      apart.begin_array();
      apart.end_array();
      // The callback receives the writer in the place of a value and writes the whole value
      // itself, here an empty array.
      o.field_with("list", [](Writer& w) {
        w.begin_array();
        w.end_array();
      });
    }
    apart.end_object();
    EXPECT_EQ(must(joined.finish()), must(apart.finish())) << "html " << html;
  }
  for (const Time& refused :
       {Time::from_civil(10000, 1, 1, 0, 0, 0), Time::from_unix(0).in_offset(25 * 3600)}) {
    // Two refusals are tried: a year past 9999 and an offset of 25 hours, which is more than a
    // day.
    Writer apart, joined;
    apart.begin_object();
    apart.key("at");
    apart.time(refused);
    apart.end_object();
    // The temporary ObjectWriter ends with this statement, so the object is closed before finish()
    // below.
    ObjectWriter(joined).field("at", refused);
    const std::string want = must(apart.finish());
    // Equality alone would also hold if both writers wrongly accepted the time, so the reference
    // text is first required to be an error.
    EXPECT_TRUE(want.starts_with("error: json: error calling MarshalJSON")) << want;
    EXPECT_EQ(must(joined.finish()), want);
  }
}

TEST(JsonWriterTest, VerbatimKeepsBytesAndChecksValidity) {
  // The payload holds spaces, a line break, a bare < and an escaped letter. Unlike raw(),
  // verbatim() must leave all of them alone even though HTML escaping is on by default.
  const std::string payload = "{ \"a\" : [1, 2],\n \"b\": \"x < \\u00e9\" }";
  Writer w;
  w.begin_object();
  w.key("p");
  w.verbatim(payload);
  w.key("e");
  // Empty text stands for an absent value and is written as null, so the member still has a value
  // after its key.
  w.verbatim("");
  w.end_object();
  EXPECT_EQ(must(w.finish()), "{\"p\":" + payload + ",\"e\":null}");
  // Keeping the bytes does not waive the syntax check: this gives the same error as raw() does for
  // the same text.
  Writer bad;
  bad.verbatim("{\"a\":}");
  EXPECT_EQ(must(bad.finish()),
            "error: json: error calling MarshalJSON for type json.RawMessage: invalid character '}' looking for "
            "beginning of value");
}

// ---------------------------------------------------------------------------
// Reader
// ---------------------------------------------------------------------------

TEST(JsonReaderTest, RawSpansAreExact) {
  // The uneven spacing makes a span that is one byte off show up. The leading blank puts the root
  // at offset 1, and value_end() is the offset just past the closing brace, where " trailing"
  // begins.
  const std::string body = " {\"a\" : [ 1 , 2.50 ] ,\n \"s\":\"caf\\u00e9\" , \"o\":{ \"x\" :null } ,\"n\":-0.0e+1} trailing";
  auto doc = Document::parse(body);
  ASSERT_TRUE(doc.has_value()) << doc.error().message();
  Value root = doc->root();
  EXPECT_EQ(root.raw(), body.substr(1, body.find(" trailing") - 1));
  EXPECT_EQ(doc->value_end(), body.find(" trailing"));
  EXPECT_EQ(root.find("a")->raw(), "[ 1 , 2.50 ]");
  // raw() keeps the escape as received, while as_string() below decodes the same value to UTF-8.
  EXPECT_EQ(root.find("s")->raw(), "\"caf\\u00e9\"");
  EXPECT_EQ(*root.find("s")->as_string(), "caf\xc3\xa9");
  EXPECT_EQ(root.find("o")->raw(), "{ \"x\" :null }");
  EXPECT_EQ(root.find("n")->raw(), "-0.0e+1");
  EXPECT_EQ(root.size(), 4u);
  std::vector<std::string> items;
  for (Value v : root.find("a")->items()) items.emplace_back(v.raw());
  EXPECT_EQ(items, (std::vector<std::string>{"1", "2.50"}));
  // Members are listed in document order, not sorted.
  std::vector<std::string> keys;
  for (const Member& m : root.members()) keys.push_back(m.name());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "s", "o", "n"}));
}

TEST(JsonReaderTest, ParseErrors) {
  struct Case {
    std::string in;
    bool strict;
    const char* want;  // nullptr: parses
  } cases[] = {
      {"", false, "EOF"},
      {" \n\t", false, "EOF"},
      {"", true, "unexpected end of JSON input"},
      {"{\"a\":1", false, "unexpected EOF"},
      {"{\"a\":1", true, "unexpected end of JSON input"},
      {"[1,2", false, "unexpected EOF"},
      {"\"abc", false, "unexpected EOF"},
      {"tru", false, "unexpected EOF"},
      {"-", false, "unexpected EOF"},
      {"1.", false, "unexpected EOF"},
      {"{\"a\":1} {", false, nullptr},
      {"{\"a\":1} x", true, "invalid character 'x' after top-level value"},
      {"123abc", false, nullptr},
      {"x", false, "invalid character 'x' looking for beginning of value"},
      {"[1,]", false, "invalid character ']' looking for beginning of value"},
      {"[1 2]", false, "invalid character '2' after array element"},
      {"{1:2}", false, "invalid character '1' looking for beginning of object key string"},
      {"{\"a\" 1}", false, "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", false, "invalid character '\"' after object key:value pair"},
      {"{\"a\":1,}", false, "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", false, "invalid character '\\n' in string literal"},
      {"\"\\x\"", false, "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", false, "invalid character 'g' in \\u hexadecimal character escape"},
      {"-a", false, "invalid character 'a' in numeric literal"},
      {"1.e5", false, "invalid character 'e' after decimal point in numeric literal"},
      {"1e+x", false, "invalid character 'x' in exponent of numeric literal"},
      {"trUe", false, "invalid character 'U' in literal true (expecting 'u')"},
      {"nil", false, "invalid character 'i' in literal null (expecting 'u')"},
      {"\x01", false, "invalid character '\\x01' looking for beginning of value"},
      {"'", false, "invalid character '\\'' looking for beginning of value"},
      {"\xc3", false, "invalid character '\xc3\x83' looking for beginning of value"},
      {"\x85", false, "invalid character '\\u0085' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.in, ParseOptions{.strict = c.strict});
    if (c.want == nullptr) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a document that parsed.
      EXPECT_TRUE(doc.has_value()) << c.in << ": " << doc.error().message();
    } else {
      ASSERT_FALSE(doc.has_value()) << c.in;
      EXPECT_EQ(doc.error().message(), c.want) << c.in;
    }
  }
}

// A document parsed in place reads the caller's bytes: same tree, same
// errors, raw spans inside the caller's buffer.
TEST(JsonReaderTest, ParseInPlaceMatchesACopy) {
  // The string has to outlive the view, whose text() points straight into it; the pointer checks
  // below tell the two ways of parsing apart.
  const std::string in = R"({"a":[1,"x\u00e9"],"b":{"c":null}} tail)";
  auto copy = Document::parse(in);
  auto view = Document::parse_in_place(in);
  ASSERT_TRUE(copy.has_value());
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->text().data(), in.data());
  EXPECT_NE(copy->text().data(), in.data());
  EXPECT_EQ(view->value_end(), copy->value_end());
  const std::string_view raw = view->root().find("b")->raw();
  EXPECT_EQ(raw, R"({"c":null})");
  EXPECT_TRUE(raw.data() >= in.data() && raw.data() < in.data() + in.size());
  EXPECT_EQ(*(*view->root().find("a")->items().begin()).as_int<int>(), 1);
  // The last input is wrong because of its trailing x alone, so it needs strict mode to fail in
  // both parsers.
  for (std::string_view bad : {"", "{\"a\":", "[1,]", "{} x"}) {
    auto c = Document::parse(bad, ParseOptions{.strict = true});
    auto v = Document::parse_in_place(bad, ParseOptions{.strict = true});
    ASSERT_FALSE(c.has_value());
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().message(), c.error().message()) << bad;
  }
}

TEST(JsonReaderTest, DepthLimit) {
  // Ten thousand nested arrays is the deepest input accepted by default. Wrapping the same text in
  // one more pair of brackets, as done below, must tip it over the limit.
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  EXPECT_TRUE(Document::parse(deep).has_value());
  // The generic re-encoding of the deepest accepted document fits the stack.
  auto any = Any::parse(deep);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ(any->json(), deep);
  auto doc = Document::parse("[" + deep + "]");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message(), "invalid character '[' exceeded max depth");
  // Three levels against a limit of two shows that the option replaces the default.
  auto shallow = Document::parse("[[[1]]]", ParseOptions{.max_depth = 2});
  ASSERT_FALSE(shallow.has_value());
  // A deep document of a million levels is refused without exhausting the stack.
  std::string huge(1'000'000, '[');
  EXPECT_FALSE(Document::parse(huge).has_value());
}

TEST(JsonReaderTest, StringDecoding) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20ac")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83dx")", "\xef\xbf\xbdx"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {"\"bad\xff\"", "bad\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"ok\xc3\xa9\"", "ok\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.in);
    ASSERT_TRUE(doc.has_value()) << c.in;
    auto s = doc->root().as_string();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*s, c.want) << c.in;
  }
}

// Long strings are scanned a word at a time: a quote, escape, control
// character or non-ASCII byte must be found at every offset of a run.
TEST(JsonReaderTest, LongStringsFindEverySpecialByte) {
  struct Case {
    std::string insert;  // placed inside a run of 'a's
    std::string want;    // decoded text of the insert; empty: `error` expected
    const char* error;
  } cases[] = {
      {"\\n", "\n", nullptr},
      {"\\u00e9", "\xc3\xa9", nullptr},
      {"\xc3\xa9", "\xc3\xa9", nullptr},
      {"\xff", "\xef\xbf\xbd", nullptr},
      {"\x7f", "\x7f", nullptr},
      {"\n", "", "invalid character '\\n' in string literal"},
      {std::string(1, '\x1f'), "", "invalid character '\\x1f' in string literal"},
  };
  for (const auto& c : cases) {
    // Twenty leading lengths move the insert through each offset of an eight-byte word more than
    // twice over, and the tails end before, on and after a word boundary.
    for (std::size_t before = 0; before < 20; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9, 30}) {
        const std::string text = std::string(before, 'a') + c.insert + std::string(after, 'a');
        const std::string in = "\"" + text + "\"";
        auto doc = Document::parse(in, ParseOptions{.strict = true});
        if (c.error) {
          ASSERT_FALSE(doc.has_value()) << before << " " << after;
          EXPECT_EQ(doc.error().message(), c.error);
          // A failed parse has no root, so the checks below do not apply to it.
          continue;
        }
        ASSERT_TRUE(doc.has_value()) << before << " " << after << ": " << doc.error().message();
        EXPECT_EQ(doc->root().raw(), in);
        EXPECT_EQ(*doc->root().as_string(),
                  std::string(before, 'a') + c.want + std::string(after, 'a'));
      }
    }
  }
  // The closing quote at every offset ends the string there, and a long
  // string without one is cut off.
  for (std::size_t len = 0; len < 40; ++len) {
    // Here the quote itself is the byte to find. The element after it shows that parsing resumes
    // at the right place, and the same text without a closing quote must run to the end of input
    // and report it.
    const std::string text(len, 'z');
    auto doc = Document::parse("[\"" + text + "\",1]", ParseOptions{.strict = true});
    ASSERT_TRUE(doc.has_value()) << len;
    EXPECT_EQ(*(*doc->root().items().begin()).as_string(), text);
    auto cut = Document::parse("\"" + text);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().message(), "unexpected EOF");
  }
}

TEST(JsonReaderTest, NumbersAndTypeErrors) {
  // Each call yields a temporary Document that lives until the end of the full expression, so
  // every check reads its value and compares it in one statement.
  auto value = [](std::string_view text) { return Document::parse(text).value(); };
  EXPECT_EQ(*value("9223372036854775807").root().as_int<int64_t>(), INT64_MAX);
  EXPECT_EQ(*value("-0").root().as_int<int64_t>(), 0);
  EXPECT_EQ(*value("18446744073709551615").root().as_int<uint64_t>(), UINT64_MAX);
  EXPECT_EQ(*value("-2147483648").root().as_int<int32_t>(), INT32_MIN);
  // 9223372036854775808 is one above the int64 maximum. 1e2 is refused although it equals 100,
  // because an integer must be written without a fraction or exponent. The message quotes a number
  // that does not fit, but for a wrong kind of value it names just the kind.
  struct Bad {
    const char* in;
    const char* want;
  } bad[] = {
      {"9223372036854775808", "json: cannot unmarshal number 9223372036854775808 into Go value of type int64"},
      {"1.5", "json: cannot unmarshal number 1.5 into Go value of type int64"},
      {"1e2", "json: cannot unmarshal number 1e2 into Go value of type int64"},
      {"\"1\"", "json: cannot unmarshal string into Go value of type int64"},
      {"true", "json: cannot unmarshal bool into Go value of type int64"},
  };
  for (const auto& b : bad) EXPECT_EQ(value(b.in).root().as_int<int64_t>().error().message(), b.want);
  EXPECT_EQ(value("-1").root().as_int<uint64_t>().error().message(),
            "json: cannot unmarshal number -1 into Go value of type uint64");
  EXPECT_EQ(value("2147483648").root().as_int<int32_t>().error().message(),
            "json: cannot unmarshal number 2147483648 into Go value of type int32");
  // Too small is not an error: such numbers read as zero and keep their sign, with or without an
  // exponent. Too large, as with 1e999 further down, is refused.
  EXPECT_EQ(*value("1e-400").root().as_double(), 0.0);
  EXPECT_TRUE(std::signbit(*value("-1e-400").root().as_double()));
  EXPECT_EQ(*value("0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                   "00000000000000000000000000000000000000000000000000000000000001")
                 .root()
                 .as_double(),
            0.0);
  EXPECT_EQ(value("1e999").root().as_double().error().message(),
            "json: cannot unmarshal number 1e999 into Go value of type float64");
  EXPECT_EQ(*value("1.5e3").root().as_double(), 1500.0);
}

// Records shaped like the control-plane replies.
struct Flags {
  // The same name that read_json below gives its ObjectReader, and the one the error tests expect
  // as the target type; keep the two alike.
  static constexpr std::string_view kGoType = "client.EffectiveTestingFlags";
  bool enabled = false;
  int64_t hours = 0;
  // Optional so that a null or missing list stays distinct from an empty one; without a value it
  // is written as null.
  std::optional<std::vector<std::string>> scopes;
};
// The order of the field calls is the order of the keys in the output, which the tests compare
// byte for byte.
void write_json(Writer& w, const Flags& f) {
  ObjectWriter o(w);
  o.field("enabled", f.enabled).field("history_retention_hours", f.hours).field("applied_scopes", f.scopes);
}
// The scope carries the path down to this record, so an error inside it can read
// "EffectiveTestingFlags.testing_flags.enabled". The get calls chain without being checked, and
// finish() delivers the outcome.
Status read_json(const Value& v, Flags& f, const Scope& at) {
  ObjectReader r(v, at, "EffectiveTestingFlags", "client.EffectiveTestingFlags");
  r.get("enabled", f.enabled).get("history_retention_hours", f.hours).get("applied_scopes", f.scopes);
  return r.finish();
}

// The members cover the different ways a value can be absent: an empty Raw, optionals, a zero time
// and an empty string.
struct Reply {
  Raw heartbeat;
  Flags flags;
  std::optional<Flags> hint;
  Time at;
  std::optional<Object> meta;
  std::optional<double> cpu;
  std::string status;
};
// The choice between field and field_omitempty decides what absence looks like: a missing hint
// drops its key, while missing metadata is written as null. A cpu value of 0 is present and
// therefore still written.
void write_json(Writer& w, const Reply& r) {
  ObjectWriter o(w);
  o.field("heartbeat", r.heartbeat)
      .field("testing_flags", r.flags)
      .field_omitempty("update_hint", r.hint)
      .field("observed_at", r.at)
      .field("metadata", r.meta)
      .field_omitempty("cpu_percent", r.cpu)
      .field_omitempty("status", r.status);
}
// Reading makes no such distinction: a key that is missing leaves its member as it was, so callers
// start from a fresh Reply.
Status read_json(const Value& v, Reply& r, const Scope& at) {
  ObjectReader o(v, at, "HeartbeatResponse", "client.HeartbeatResponse");
  o.get("heartbeat", r.heartbeat)
      .get("testing_flags", r.flags)
      .get("update_hint", r.hint)
      .get("observed_at", r.at)
      .get("metadata", r.meta)
      .get("cpu_percent", r.cpu)
      .get("status", r.status);
  return o.finish();
}

TEST(JsonRecordTest, DecodeRulesAndRoundTrip) {
  // One body packs in many rules: a key in other letter case, an unknown nested member to skip, a
  // null, a repeated key, and after the line break a second, unfinished value that must not
  // disturb the first.
  const std::string body =
      R"({"heartbeat": {"id" : 7, "x":"\u00e9"}, "Testing_Flags":{"enabled":true,"applied_scopes":["a"],)"
      R"("unknown":[1,{"z":2}]},"update_hint":null,"observed_at":"2006-01-02T15:04:05.5+02:00",)"
      R"("metadata":{"b":1.0,"a":"<x>","a":"y","n":{"k":1e2}},"cpu_percent":0})"
      "\n{\"ignored\":";
  Reply r;
  ASSERT_TRUE(unmarshal(body, r)) << unmarshal(body, r).error().message();
  // A Raw member holds the received bytes with their spacing; the compacting happens when it is
  // marshalled below.
  EXPECT_EQ(r.heartbeat.bytes, R"({"id" : 7, "x":"\u00e9"})");
  EXPECT_TRUE(r.flags.enabled);
  EXPECT_EQ(r.flags.scopes, std::vector<std::string>{"a"});
  EXPECT_FALSE(r.hint.has_value());
  EXPECT_EQ(r.at.offset_seconds(), 7200);
  ASSERT_TRUE(r.meta.has_value());
  EXPECT_EQ(r.meta->at("a").json(), "\"y\"");
  EXPECT_EQ(r.meta->at("n").json(), R"({"k":100})");
  EXPECT_EQ(r.cpu, 0.0);
  EXPECT_EQ(must(marshal(r)),
            R"({"heartbeat":{"id":7,"x":"\u00e9"},"testing_flags":{"enabled":true,"history_retention_hours":0,)"
            R"("applied_scopes":["a"]},"observed_at":"2006-01-02T15:04:05.5+02:00",)"
            R"("metadata":{"a":"y","b":1,"n":{"k":100}},"cpu_percent":0})");

  // Null and missing keys leave fields absent; a nil list is written as null.
  Reply empty;
  ASSERT_TRUE(unmarshal(R"({"metadata":null,"observed_at":null})", empty));
  EXPECT_EQ(must(marshal(empty)),
            R"({"heartbeat":null,"testing_flags":{"enabled":false,"history_retention_hours":0,)"
            R"("applied_scopes":null},"observed_at":"0001-01-01T00:00:00Z","metadata":null})");
}

TEST(JsonRecordTest, RawKeepsReceivedNull) {
  // A null that was sent is kept as the text "null", while a missing key leaves the Raw empty, so
  // the two can be told apart after reading.
  Reply r;
  ASSERT_TRUE(unmarshal(R"({"heartbeat":null})", r));
  EXPECT_EQ(r.heartbeat.bytes, "null");
  Reply missing;
  ASSERT_TRUE(unmarshal(R"({})", missing));
  EXPECT_TRUE(missing.heartbeat.empty());
}

TEST(JsonRecordTest, CaseFoldingAndLastKeyWins) {
  Flags f;
  ASSERT_TRUE(unmarshal(R"({"enabled":true,"ENABLED":false})", f));
  EXPECT_FALSE(f.enabled);
  // The record is reused and enabled is false at this point. The first key sets it to true, and
  // the null after it must change nothing rather than reset it.
  ASSERT_TRUE(unmarshal(R"({"Enabled":true,"enabled":null})", f));
  EXPECT_TRUE(f.enabled);
  Document d = Document::parse(R"({"Key":1,"kEY":2,"other":3})").value();
  // Lookup ignores letter case and returns the last match: Key holds 1 and kEY holds 2, so the
  // result is 2.
  EXPECT_EQ(d.root().find("key")->raw(), "2");
  EXPECT_FALSE(d.root().find("missing").has_value());
}

TEST(JsonRecordTest, TypeErrorsNameRecordAndField) {
  // The record named is the innermost one, followed by the path from the root. A number is quoted
  // when it does not fit a numeric field (1.5 for int64) but not when the field is of another
  // kind. In the row with two errors, status stands first in the text and wins, although read_json
  // asks for testing_flags before it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"testing_flags":"yes"})",
       "json: cannot unmarshal string into Go struct field HeartbeatResponse.testing_flags of type "
       "client.EffectiveTestingFlags"},
      {R"({"testing_flags":{"enabled":"yes"}})",
       "json: cannot unmarshal string into Go struct field EffectiveTestingFlags.testing_flags.enabled of type bool"},
      {R"({"testing_flags":{"history_retention_hours":1.5}})",
       "json: cannot unmarshal number 1.5 into Go struct field EffectiveTestingFlags.testing_flags."
       "history_retention_hours of type int64"},
      {R"({"testing_flags":{"applied_scopes":[1]}})",
       "json: cannot unmarshal number into Go struct field EffectiveTestingFlags.testing_flags.applied_scopes of "
       "type string"},
      // The earliest error in the document is reported, whatever the field order.
      {R"({"status":5,"testing_flags":"x"})",
       "json: cannot unmarshal number into Go struct field HeartbeatResponse.status of type string"},
      {R"({"observed_at":"yesterday"})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"observed_at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"metadata":[]})",
       "json: cannot unmarshal array into Go struct field HeartbeatResponse.metadata of type map[string]interface {}"},
      {R"({"metadata":{"x":1e999}})",
       "json: cannot unmarshal number 1e999 into Go value of type float64"},
      {R"([])", "json: cannot unmarshal array into Go value of type client.HeartbeatResponse"},
      {"", "EOF"},
      {R"({"status":"x")", "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Reply r;
    auto st = unmarshal(c.in, r);
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().message(), c.want) << c.in;
  }
}

TEST(JsonRecordTest, OmitEmptyAndOptionals) {
  Writer w;
  {
    // Zero numbers (also -0.0), false, empty strings and lists, and absent values are dropped. An
    // optional that holds 0 counts as present, and a zero Time or an all-default record is still
    // written. The block closes the object before finish().
    ObjectWriter o(w);
    o.field_omitempty("s", std::string())
        .field_omitempty("b", false)
        .field_omitempty("i", 0)
        .field_omitempty("d", -0.0)
        .field_omitempty("absent", std::optional<int64_t>())
        .field_omitempty("zero_opt", std::optional<int64_t>(0))
        .field_omitempty("list", std::vector<std::string>{})
        .field_omitempty("nil_list", std::optional<std::vector<std::string>>())
        .field_omitempty("raw", Raw())
        .field_omitempty("any", Any())
        .field_omitempty("time", Time())
        .field_omitempty("rec", Flags{});
  }
  EXPECT_EQ(must(w.finish()),
            R"({"zero_opt":0,"time":"0001-01-01T00:00:00Z","rec":{"enabled":false,"history_retention_hours":0,)"
            R"("applied_scopes":null}})");
}

TEST(JsonAnyTest, BuildsAndNormalises) {
  // 9007199254740993 is 2^53 + 1, which a double would round to ...992, so its exact output shows
  // that Any::of keeps the integer.
  Object caps{{"z", Any::of(true)}, {"a", Any::of(int64_t{9007199254740993})}, {"m", Any::of("<b>")}};
  // Keys of the generic object come out sorted, but a record placed in it keeps the field order of
  // its own write_json.
  caps["f"] = Any::of(Flags{.enabled = true, .hours = 0, .scopes = std::nullopt});
  caps["list"] = Any::of(std::vector<std::string>{"x"});
  EXPECT_EQ(must(marshal(caps)),
            R"({"a":9007199254740993,"f":{"enabled":true,"history_retention_hours":0,"applied_scopes":null},)"
            R"("list":["x"],"m":"\u003cb\u003e","z":true})");
  EXPECT_NE(must(marshal(caps, WriterOptions{.escape_html = false})).find("\"m\":\"<b>\""), std::string::npos);
  // Parsed numbers go through a double, unlike the integer given to Any::of above: 1.50 becomes
  // 1.5, and the twenty-digit number keeps 17 significant digits and ends in zeros. Nested keys
  // are sorted too, x before y.
  auto parsed = Any::parse(R"( {"b":[1.50, 2e0, "\u00e9"], "a":{"y":1,"x":2}, "c":12345678901234567890} )");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->json(), "{\"a\":{\"x\":2,\"y\":1},\"b\":[1.5,2,\"\xc3\xa9\"],\"c\":12345678901234567000}");
  EXPECT_EQ(Any().json(), "null");
}

TEST(JsonHelpersTest, CompactAndIndent) {
  // Blanks between tokens go, while those inside the string " < " stay. Escaping < is the default,
  // and the second argument turns it off. Input that is cut short gives the strict form of the
  // error.
  EXPECT_EQ(must(compact(" { \"a\" : [ 1 , \" < \" ] } ")), R"({"a":[1," \u003c "]})");
  EXPECT_EQ(must(compact(" { \"a\" : [ 1 , \" < \" ] } ", false)), R"({"a":[1," < "]})");
  EXPECT_EQ(must(compact("[1,")), "error: unexpected end of JSON input");
  // The braces and comma inside "x,{y}" are text, so they must not open a level or break the line.
  EXPECT_EQ(indent(R"({"a":{},"b":[[]],"c":"x,{y}"})"),
            "{\n  \"a\": {},\n  \"b\": [\n    []\n  ],\n  \"c\": \"x,{y}\"\n}");
}

// Garbage and mutated documents never crash the reader or the decoders.
TEST(JsonFuzzTest, RandomInputsAreSafe) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string seed =
      R"({"heartbeat":{"a":[1,2.5e3,"x\u00e9"]},"testing_flags":{"enabled":true,"applied_scopes":["a","b"]},)"
      R"("metadata":{"k":{"n":null}},"observed_at":"2006-01-02T15:04:05Z","cpu_percent":-1.5})";
  // Drawn from JSON punctuation, digits, the letters of the literals, and bytes that are not valid
  // UTF-8 by themselves, so that random picks often get past the first character.
  const std::string alphabet = "{}[]\":,\\u0123456789eE+-.tfnrlsa \n\x80\xff\xed";
  for (int iter = 0; iter < 20000; ++iter) {
    std::string in;
    // Even rounds damage a valid document, which reaches deep into the record decoders; odd rounds
    // build up to 39 bytes of noise, which mostly tests the parser.
    if (iter % 2 == 0) {
      in = seed;
      int edits = 1 + static_cast<int>(rng() % 4);
      // Erasing can use up the text, and the empty check keeps the remainder by in.size() from
      // dividing by zero.
      for (int e = 0; e < edits && !in.empty(); ++e) {
        size_t pos = rng() % in.size();
        switch (rng() % 3) {
          case 0: in[pos] = alphabet[rng() % alphabet.size()]; break;
          case 1: in.erase(pos, 1 + rng() % 3); break;
          default: in.insert(pos, 1, alphabet[rng() % alphabet.size()]);
        }
      }
    } else {
      size_t len = rng() % 40;
      for (size_t i = 0; i < len; ++i) in.push_back(alphabet[rng() % alphabet.size()]);
    }
    // Whatever unmarshal leaves in the record, even after an error halfway through, must still be
    // fit to marshal. The results are dropped because surviving the calls is the test.
    Reply r;
    (void)unmarshal(in, r);
    (void)marshal(r);
    // Strict mode follows a cycle of three and the kind of input a cycle of two, so both kinds
    // meet both modes.
    auto doc = Document::parse(in, ParseOptions{.strict = (iter % 3 == 0)});
    // Only a parsed document has a root to write out again, and indent() is given the span of a
    // value that has already parsed.
    if (doc) {
      Writer w;
      write_generic(w, doc->root());
      (void)w.finish();
      (void)compact(in);
      (void)indent(doc->root().raw());
    }
  }
}

}  // namespace
}  // namespace qim::json
