/*
 * Keeps a table of named flags, each holding a typed pointer to the caller's variable, and fills
 * those variables from an argument list. Registration stores the default and its text form; Parse
 * then works on a copy of the arguments, calling parse_one until it reports the end or an error.
 * Errors other than a help request pass through failf, which prints the message and the text built
 * by Usage. Only raw pointers are kept, so the variables must outlive any Parse call, and flags
 * must be registered before it.
 */
#include "internal/config/flag_set.h"

#include <type_traits>
#include <utility>

#include "internal/config/flag_values.h"

namespace qim::config {
namespace {

// The flag parser reports a bad number or duration as these texts only.
Error value_error(const Error& err) {
  // Only ErrRange from ParseInt gets its own text. ParseDuration builds its own errors even for a
  // value that is too long, so those read "parse error".
  return qim::is(err, ErrRange) ? Error("value out of range") : Error("parse error");
}

}  // namespace

FlagSet::FlagSet(std::string name, Output output)
    : name_(std::move(name)), output_(std::move(output)) {}

void FlagSet::add(std::string name, Flag flag) {
  flags_.insert_or_assign(std::move(name), std::move(flag));
}

void FlagSet::String(std::string* target, std::string name, std::string value, std::string usage,
                     bool show_default) {
  *target = value;
  // value is moved only here, after the line above has copied it into the target.
  add(std::move(name), Flag{target, std::move(usage), std::move(value), show_default});
}

void FlagSet::Bool(bool* target, std::string name, bool value, std::string usage) {
  *target = value;
  // The default texts for booleans, integers and durations must stay "false", "0" and "0s" for
  // zero values, since Usage compares against exactly these to decide whether to print a default.
  add(std::move(name), Flag{target, std::move(usage), value ? "true" : "false"});
}

void FlagSet::Int(std::int64_t* target, std::string name, std::int64_t value, std::string usage) {
  *target = value;
  add(std::move(name), Flag{target, std::move(usage), std::to_string(value)});
}

void FlagSet::Duration(std::chrono::nanoseconds* target, std::string name,
                       std::chrono::nanoseconds value, std::string usage) {
  *target = value;
  add(std::move(name), Flag{target, std::move(usage), FormatDuration(value)});
}

void FlagSet::SetNote(std::string_view name, std::string note) {
  if (auto it = flags_.find(name); it != flags_.end()) it->second.note = std::move(note);
}

void FlagSet::SetShownDefault(std::string_view name, std::string text) {
  // Changes only what Usage prints; the target keeps its value. The zero test in Usage then sees
  // the new text, so an empty text on a string flag hides the default.
  if (auto it = flags_.find(name); it != flags_.end()) it->second.default_text = std::move(text);
}

// Hands the error back so that a caller can report and return it in one expression,
// fail(failf(...)).
Error FlagSet::failf(Error err) {
  if (output_) output_(err.message() + "\n" + Usage());
  return err;
}

Status FlagSet::Parse(std::span<const std::string> args) {
  std::vector<std::string> rest(args.begin(), args.end());
  while (true) {
    auto more = parse_one(rest);
    if (!more) {
      // Args() is updated on failure too. An unknown flag has already been taken off by then,
      // while one with bad syntax is still at the front. Variables set by earlier flags keep their
      // new values.
      rest_ = std::move(rest);
      return fail(more.error());
    }
    if (!*more) break;
  }
  rest_ = std::move(rest);
  return ok();
}

// One flag off the front of `args`: true when one was taken, false when
// parsing ends there.
Result<bool> FlagSet::parse_one(std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string s = args.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    ++minuses;
    if (s.size() == 2) {  // "--" ends the flags
      args.erase(args.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  // With "---x" the name left here is "-x", and with "-=x" it is "=x"; both are refused before the
  // argument is removed.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return fail(failf(errorf("bad flag syntax: {}", s)));
  }
  args.erase(args.begin());
  bool has_value = false;
  std::string value;
  // The first "=" ends the name, so "-name=a=b" gives "a=b". The value must be copied out before
  // resize cuts it off.
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the table lookup, so a registered "h" or "help" takes precedence. Help
    // bypasses failf, which keeps an error line out of the output.
    if (name == "help" || name == "h") {
      if (output_) output_(Usage());
      return fail(ErrHelp);
    }
    return fail(failf(errorf("flag provided but not defined: -{}", name)));
  }
  Flag& flag = it->second;

  // Booleans are finished before the step that takes the next argument; otherwise "-b false" would
  // swallow "false" instead of leaving it in Args().
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    if (!has_value) {
      **b = true;
      return true;
    }
    auto v = ParseBool(value);
    if (!v)
      return fail(
          failf(errorf("invalid boolean value {} for -{}: parse error", Quote(value), name)));
    **b = *v;
    return true;
  }

  // The next argument is taken whatever it looks like: "-name -count=9" sets name to "-count=9".
  if (!has_value && !args.empty()) {
    value = args.front();
    args.erase(args.begin());
    has_value = true;
  }
  if (!has_value) return fail(failf(errorf("flag needs an argument: -{}", name)));

  auto invalid = [&](const Error& err) {
    return fail(
        failf(errorf("invalid value {} for flag -{}: {}", Quote(value), name, value_error(err))));
  };
  // Numbers and durations are parsed before the target is written, so a bad value leaves the
  // variable as it was.
  if (auto* str = std::get_if<std::string*>(&flag.target)) {
    **str = value;
  } else if (auto* i = std::get_if<std::int64_t*>(&flag.target)) {
    auto v = ParseInt(value);
    if (!v) return invalid(v.error());
    **i = *v;
  } else if (auto* d = std::get_if<std::chrono::nanoseconds*>(&flag.target)) {
    auto v = ParseDuration(value);
    if (!v) return invalid(v.error());
    **d = *v;
  }
  return true;
}

std::string FlagSet::Usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, flag] : flags_) {
    std::string line = "  -" + name;
    std::string_view kind;
    bool zero = false;
    bool quoted = false;
    // The pointer type held in the variant selects the kind and the zero text to compare with.
    // Booleans leave kind empty, and only strings have their default quoted.
    std::visit(
        [&](auto* target) {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            kind = "string", zero = flag.default_text.empty(), quoted = true;
          } else if constexpr (std::is_same_v<T, bool>) {
            zero = flag.default_text == "false";
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            kind = "int", zero = flag.default_text == "0";
          } else {
            kind = "duration", zero = flag.default_text == "0s";
          }
        },
        flag.target);
    if (!kind.empty()) {
      line += ' ';
      line += kind;
    }
    // One-letter booleans keep their usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    // A line break inside the usage text is followed by the same indent, keeping further lines in
    // the column of the first.
    for (char c : flag.usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (flag.show_default && !zero) {
      line += " (default " + (quoted ? Quote(flag.default_text) : flag.default_text) + ")";
    }
    out += line + "\n";
    if (!flag.note.empty()) out += "    \t" + flag.note + "\n";
  }
  // The footer is appended as it stands, so it has to bring its own final line break.
  return out + footer_;
}

}  // namespace qim::config
