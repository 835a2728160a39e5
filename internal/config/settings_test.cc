#include "internal/config/settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/config/flag_values.h"

namespace qim::config {
namespace {

// The README's settings tables: a header, then one row per variable, each of
// six cells; the first four follow the code, the last two are the manual's.
constexpr std::string_view kHeader =
    "| Variable | Flag | Kind | Default | Required | Description |\n"
    "|---|---|---|---|---|---|\n";

// What a "Required" cell may say: which nodes need the setting.
const std::set<std::string> kRequiredMarks = {"every node", "first enrollment", "mesh member",
                                              "exit", "no"};

struct Row {
  std::string code;  // the first four cells, as the code gives them
  std::string required;
  std::string description;
};

// The four cells of a setting as the settings table gives them.
std::string codeCells(const Setting& s) {
  std::string kind, def;
  switch (s.rule) {
    case EnvRule::Text:
      kind = "text";
      def = s.text_default.empty() ? "empty" : "`" + std::string(s.text_default) + "`";
      break;
    case EnvRule::HostName:
      kind = "text";
      def = "the host name, else `qim-node`";
      break;
    case EnvRule::Bool:
      kind = "bool";
      def = s.number_default ? "true" : "false";
      break;
    case EnvRule::Int:
    case EnvRule::SignedInt:
      kind = "int";
      def = std::to_string(s.number_default);
      break;
    case EnvRule::Seconds:
    case EnvRule::SignedSeconds:
      kind = "duration";
      def = "`" + FormatDuration(std::chrono::seconds(s.number_default)) + "`";
      break;
  }
  return "| `" + std::string(s.env) + "` | `-" + std::string(s.flag) + "` | " + kind + " | " + def +
         " |";
}

// A variable read from the environment alone: no flag, text, no default.
std::string envOnlyCells(const std::string& name) {
  return "| `" + name + "` | none | text | empty |";
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

// The text between "<!-- NAME: begin -->\n" and "<!-- NAME: end -->\n".
std::optional<std::string> section(const std::string& readme, const std::string& name) {
  const std::string begin = "<!-- " + name + ": begin -->\n";
  const std::string end = "<!-- " + name + ": end -->\n";
  auto b = readme.find(begin);
  auto e = readme.find(end);
  if (b == std::string::npos || e == std::string::npos || e < b) return std::nullopt;
  return readme.substr(b + begin.size(), e - b - begin.size());
}

// The rows of a table section; `bad` collects lines that are not rows of six cells.
std::vector<Row> parseRows(const std::string& text, std::vector<std::string>& bad) {
  std::vector<Row> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.starts_with("| Variable |") || line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    std::size_t start = 1;
    for (std::size_t bar; line.starts_with("|") &&
                          (bar = line.find(" |", start)) != std::string::npos;
         start = bar + 2) {
      cells.push_back(line.substr(start, bar - start));
    }
    if (cells.size() != 6 || !line.ends_with(" |")) {
      bad.push_back(line);
      continue;
    }
    rows.push_back({"|" + cells[0] + " |" + cells[1] + " |" + cells[2] + " |" + cells[3] + " |",
                    cells[4].substr(1), cells[5].substr(1)});
  }
  return rows;
}

// The section as it should read: the code's cells in order, each with the
// manual's cells of the README row of the same code cells (or a mark to fill).
std::string expected(const std::vector<std::string>& code, const std::vector<Row>& rows) {
  std::map<std::string, const Row*> given;
  for (const Row& r : rows) given[r.code] = &r;
  std::string out = "\n" + std::string(kHeader);
  for (const std::string& c : code) {
    auto it = given.find(c);
    out += c + " " + (it != given.end() ? it->second->required : "FILL IN") + " | " +
           (it != given.end() ? it->second->description : "FILL IN") + " |\n";
  }
  return out + "\n";
}

void checkSection(const std::string& readme, const std::string& name,
                  const std::vector<std::string>& code) {
  SCOPED_TRACE(name);
  auto text = section(readme, name);
  ASSERT_TRUE(text) << "README lacks <!-- " << name << ": begin --> ... <!-- " << name
                    << ": end -->";
  std::vector<std::string> bad;
  std::vector<Row> rows = parseRows(*text, bad);
  EXPECT_TRUE(bad.empty()) << "not a row of six cells: " << bad.front();
  const std::string want = expected(code, rows);
  EXPECT_TRUE(*text == want) << "the README's table between the markers should read:\n" << want;
  for (const Row& r : rows) {
    EXPECT_TRUE(kRequiredMarks.contains(r.required))
        << r.code << " has Required \"" << r.required
        << "\"; say one of: every node, first enrollment, mesh member, exit, no";
    EXPECT_FALSE(r.description.empty() || r.description == "FILL IN") << r.code;
  }
}

// Every "QIM_..." name that the program's own sources (not tests) spell out.
std::set<std::string> variablesInSources() {
  namespace fs = std::filesystem;
  std::set<std::string> out;
  for (const char* top : {"internal", "cmd"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(QIM_SOURCE_DIR) / top)) {
      const std::string file = e.path().filename().string();
      if (!e.is_regular_file() || file.find("test") != std::string::npos) continue;
      if (!file.ends_with(".cc") && !file.ends_with(".h")) continue;
      const std::string text = readFile(e.path());
      for (std::size_t at = text.find("\"QIM_"); at != std::string::npos;
           at = text.find("\"QIM_", at + 1)) {
        std::size_t end = at + 1;
        while (end < text.size() && (std::isupper(static_cast<unsigned char>(text[end])) ||
                                     std::isdigit(static_cast<unsigned char>(text[end])) ||
                                     text[end] == '_'))
          ++end;
        if (end < text.size() && text[end] == '"') out.insert(text.substr(at + 1, end - at - 1));
      }
    }
  }
  return out;
}

TEST(SettingsTest, ReadmeTablesMatchTheSettingsAndEveryVariableRead) {
  const std::string readme = readFile(std::filesystem::path(QIM_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty()) << QIM_SOURCE_DIR << "/README.md";

  std::vector<std::string> settings;
  std::set<std::string> flagged;
  for (const Setting& s : Settings()) {
    settings.push_back(codeCells(s));
    flagged.insert(std::string(s.env));
  }
  checkSection(readme, "settings table", settings);

  // A variable the program reads that has no flag still has its row.
  std::vector<std::string> envOnly;
  for (const std::string& v : variablesInSources())
    if (!flagged.contains(v)) envOnly.push_back(envOnlyCells(v));
  EXPECT_FALSE(envOnly.empty()) << "the scan found no variable read without a flag";
  checkSection(readme, "environment-only settings", envOnly);
}

}  // namespace
}  // namespace qim::config
