/*
 * Checks the flag parser through its public interface: defaults, accepted syntax, error texts,
 * help and the layout of the usage text. The parsing tests share Fixture, which registers one flag
 * of each kind and collects all output in a string; a new one is built for each case so that
 * values do not carry over. The usage tests build their own FlagSet with an empty output and
 * compare the whole text, so a change of spacing or order fails them.
 */
#include "internal/config/flag_set.h"

#include <gtest/gtest.h>

namespace qim::config {
namespace {

using namespace std::chrono_literals;

// A small flag set recording what it writes.
struct Fixture {
  std::string out;
  // The callback holds this, so a copied or moved Fixture would still write to the old object's
  // out.
  FlagSet fs{"prog", [this](std::string_view text) { out += text; }};
  std::string s;
  bool b = false;
  std::int64_t i = 0;
  std::chrono::nanoseconds d{0};

  // Registering in the constructor body matters: the variables are declared after fs, and their
  // own initializers would otherwise overwrite the defaults stored through the pointers.
  Fixture() {
    fs.String(&s, "name", "dflt", "A name.");
    fs.Bool(&b, "b", false, "A switch.");
    fs.Int(&i, "count", 3, "A count.");
    fs.Duration(&d, "interval", 15s, "An interval.");
  }
  Status parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(FlagSetTest, RegistrationStoresDefaults) {
  Fixture f;
  EXPECT_EQ(f.s, "dflt");
  EXPECT_EQ(f.i, 3);
  EXPECT_EQ(f.d, 15s);
  // An empty argument list succeeds, changes nothing and prints nothing.
  ASSERT_TRUE(f.parse({}));
  EXPECT_EQ(f.s, "dflt");
  EXPECT_TRUE(f.out.empty());
}

TEST(FlagSetTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    std::int64_t i;
    std::vector<std::string> rest;
  };
  // Columns are the arguments, then the expected name, b, count and Args(). Flags not given show
  // their registered defaults, "dflt", false and 3. "0x10" gives 16 because integers accept base
  // prefixes, and a repeated flag keeps its last value.
  const Case cases[] = {
      {{"-name=x"}, "x", false, 3, {}},
      {{"--name=x"}, "x", false, 3, {}},
      {{"-name", "x"}, "x", false, 3, {}},
      {{"--name", "x"}, "x", false, 3, {}},
      {{"-name="}, "", false, 3, {}},
      {{"-name=a=b"}, "a=b", false, 3, {}},
      {{"-name", "-count=9"}, "-count=9", false, 3, {}},  // the next argument is the value, whatever it is
      {{"-b"}, "dflt", true, 3, {}},
      {{"-b=false"}, "dflt", false, 3, {}},
      {{"-b", "false"}, "dflt", true, 3, {"false"}},  // a boolean takes only a joined value
      {{"-b=T", "-count", "0x10"}, "dflt", true, 16, {}},
      {{"-count=7", "rest", "-name=x"}, "dflt", false, 7, {"rest", "-name=x"}},
      {{"-count=7", "--", "-name=x"}, "dflt", false, 7, {"-name=x"}},
      {{"-", "-name=x"}, "dflt", false, 3, {"-", "-name=x"}},
      {{"-name=first", "-name=second"}, "second", false, 3, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.parse(c.args);
    // The first argument labels a failure, so a case needs at least one argument.
    ASSERT_TRUE(st) << c.args[0] << ": " << st.error().message();
    EXPECT_EQ(f.s, c.s) << c.args[0];
    EXPECT_EQ(f.b, c.b) << c.args[0];
    EXPECT_EQ(f.i, c.i) << c.args[0];
    EXPECT_EQ(f.fs.Args(), c.rest) << c.args[0];
    EXPECT_TRUE(f.out.empty());
  }
}

TEST(FlagSetTest, ErrorTextsAndUsageOnError) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Unknown flags are reported with one dash however they were typed, while bad syntax repeats the
  // argument unchanged. "-5" counts as a flag named "5", not as a number. The twenty nines exceed
  // 64 bits and so give the range text, and the final case shows a line break being escaped in the
  // message.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-5"}, "flag provided but not defined: -5"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-name"}, "flag needs an argument: -name"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-interval", "30"}, "invalid value \"30\" for flag -interval: parse error"},
      {{"-interval=1d"}, "invalid value \"1d\" for flag -interval: parse error"},
      {{"-count=abc"}, "invalid value \"abc\" for flag -count: parse error"},
      {{"-count=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -count: value out of range"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-count=1", "-count=\n"}, "invalid value \"\\n\" for flag -count: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.parse(c.args);
    ASSERT_FALSE(st) << c.args[0];
    EXPECT_EQ(st.error().message(), c.err);
    // Usage prints the registered defaults rather than current values, so calling it after the
    // failed parse gives the same text that was written during it.
    EXPECT_EQ(f.out, c.err + "\n" + f.fs.Usage());
  }
}

TEST(FlagSetTest, HelpPrintsUsageOnly) {
  for (std::string arg : {"-h", "--h", "-help", "--help", "-help=1"}) {
    Fixture f;
    // Parsing goes from left to right and stops at the help flag: count becomes 5, and "-count=6"
    // is never reached.
    auto st = f.parse({"-count=5", arg, "-count=6"});
    ASSERT_FALSE(st) << arg;
    EXPECT_TRUE(qim::is(st.error(), ErrHelp));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    // Equality with the bare usage text proves that no error line came before it.
    EXPECT_EQ(f.out, f.fs.Usage());
    EXPECT_EQ(f.i, 5);
  }
}

TEST(FlagSetTest, UsageFormat) {
  std::string secret_target, text, empty;
  bool on = false, off = false, x = false;
  std::int64_t zero = 0, four = 0;
  std::chrono::nanoseconds none{0}, five_min{0};
  FlagSet fs("qim-node-agent", {});
  // The default is not empty, so its absence from the expected text is due to show_default alone.
  fs.String(&secret_target, "token", "s3cret", "Secret.", /*show_default=*/false);
  fs.String(&text, "url", "http://h/\"q\"", "URL.");
  fs.String(&empty, "empty", "", "Empty.");
  fs.Bool(&on, "on", true, "On.");
  fs.Bool(&off, "off", false, "Off.");
  fs.Bool(&x, "x", false, "One letter.\nTwo lines.");
  fs.Int(&zero, "zero", 0, "Zero.");
  fs.Int(&four, "four", 4, "Four.");
  fs.Duration(&none, "none", std::chrono::nanoseconds{0}, "None.");
  fs.Duration(&five_min, "ttl", 300s, "TTL.");
  // Entries come out sorted by name, not in order of registration. Defaults that are empty, false,
  // 0 or 0s are left out, 300s reads "5m0s", and "-x" is short enough to keep its usage on the
  // same line.
  EXPECT_EQ(fs.Usage(),
            "Usage of qim-node-agent:\n"
            "  -empty string\n    \tEmpty.\n"
            "  -four int\n    \tFour. (default 4)\n"
            "  -none duration\n    \tNone.\n"
            "  -off\n    \tOff.\n"
            "  -on\n    \tOn. (default true)\n"
            "  -token string\n    \tSecret.\n"
            "  -ttl duration\n    \tTTL. (default 5m0s)\n"
            "  -url string\n    \tURL. (default \"http://h/\\\"q\\\"\")\n"
            "  -x\tOne letter.\n    \tTwo lines.\n"
            "  -zero int\n    \tZero.\n");
}

TEST(FlagSetTest, NotesFollowTheirFlagAndTheFooterEndsTheUsage) {
  std::string a, b;
  std::int64_t n = 0;
  FlagSet fs("p", {});
  fs.String(&a, "a", "x", "A.");
  fs.String(&b, "b", "", "B.");
  fs.Int(&n, "n", 0, "N.");
  fs.SetNote("a", "environment: P_A");
  fs.SetNote("n", "note of n");
  // A note for an unregistered name is dropped without adding an entry.
  fs.SetNote("missing", "ignored");
  fs.SetFooter("Footer.\n");
  // The note takes its own line after the default, and appears for "n" even though its zero
  // default is not shown.
  EXPECT_EQ(fs.Usage(),
            "Usage of p:\n"
            "  -a string\n    \tA. (default \"x\")\n    \tenvironment: P_A\n"
            "  -b string\n    \tB.\n"
            "  -n int\n    \tN.\n    \tnote of n\n"
            "Footer.\n");
}

}  // namespace
}  // namespace qim::config
