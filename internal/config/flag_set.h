// A command-line flag parser with the agent's historical syntax (that of Go's
// flag package), driven by a table of registered flags.
//
// Syntax: "-name" or "--name"; a value joined by "=" or given as the next
// argument; a boolean flag alone means true and takes a value only when
// joined ("-b=false"). Parsing stops at the first argument that is not a flag
// ("-" counts as one) or after "--"; the rest is left in Args(). "-h" and
// "-help", unless registered, print the usage and fail with ErrHelp.
//
// Errors read exactly as users and scripts have always seen them:
//   flag provided but not defined: -x
//   flag needs an argument: -x
//   bad flag syntax: ---x
//   invalid value "30" for flag -heartbeat-interval: parse error
//   invalid boolean value "yes" for -b: parse error
// A failed parse writes the error line and then the usage text to the output.
//
// Thread-safety: a FlagSet and the variables it fills belong to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/platform/error.h"

namespace qim::config {

// "flag: help requested": returned for -h and -help.
inline const Error ErrHelp = Error::sentinel("flag: help requested");

class FlagSet {
 public:
  using Output = std::function<void(std::string_view text)>;

  // `name` heads the usage text ("Usage of <name>:"). An empty `output`
  // means silence.
  FlagSet(std::string name, Output output);

  // Each registration stores `value` into `*target` at once; a flag given on
  // the command line replaces it. `usage` is the flag's line in the usage
  // text. With `show_default` false the usage never shows the default
  // (for secrets). A name must be registered once.
  void String(std::string* target, std::string name, std::string value, std::string usage,
              bool show_default = true);
  void Bool(bool* target, std::string name, bool value, std::string usage);
  void Int(std::int64_t* target, std::string name, std::int64_t value, std::string usage);
  void Duration(std::chrono::nanoseconds* target, std::string name, std::chrono::nanoseconds value,
                std::string usage);

  // A further line of the flag's entry in the usage text, after its usage
  // and default. The flag must be registered.
  void SetNote(std::string_view name, std::string note);
  // The default as the usage text shows it, in place of the registered value
  // (a URL without its password, say). The flag must be registered.
  void SetShownDefault(std::string_view name, std::string text);
  // Text written after every flag's entry in the usage text.
  void SetFooter(std::string footer) { footer_ = std::move(footer); }

  // Parses `args` (without the program name). On an error the output gets
  // the error line (except for ErrHelp) and the usage text.
  Status Parse(std::span<const std::string> args);

  // The arguments left after parsing stopped.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:\n" and every flag in name order, each as
  //   "  -name kind\n    \tusage (default value)\n"
  // where kind is "string", "int" or "duration" (nothing for booleans) and the
  // default is shown only when it differs from the kind's zero value; a note
  // follows as "    \tnote\n"; then the footer.
  std::string Usage() const;

 private:
  using Target = std::variant<std::string*, bool*, std::int64_t*, std::chrono::nanoseconds*>;
  struct Flag {
    Target target;
    std::string usage;
    std::string default_text;  // the registered value in text form
    bool show_default = true;
    std::string note{};
  };

  void add(std::string name, Flag flag);
  Result<bool> parse_one(std::vector<std::string>& args);
  Error failf(Error err);

  std::string name_;
  Output output_;
  std::map<std::string, Flag, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::string footer_;
};

}  // namespace qim::config
