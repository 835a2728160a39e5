#include "internal/config/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/config/flag_values.h"

namespace qim::config {
namespace {

// The README's settings table as the settings table gives it.
std::string markdownTable() {
  // Blank lines apart from the markers keep the table a table in Markdown.
  std::string out =
      "\n"
      "| Variable | Flag | Kind | Default |\n"
      "|---|---|---|---|\n";
  for (const Setting& s : Settings()) {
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
        kind = "duration: flag `30s`, variable whole seconds";
        def = "`" + FormatDuration(std::chrono::seconds(s.number_default)) + "`";
        break;
    }
    out += "| `" + std::string(s.env) + "` | `-" + std::string(s.flag) + "` | " + kind + " | " +
           def + " |\n";
  }
  return out + "\n";
}

TEST(SettingsTest, ReadmeTableMatchesTheSettingsTable) {
  std::ifstream in(QIM_README_PATH);
  ASSERT_TRUE(in) << QIM_README_PATH;
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string readme = buf.str();
  const std::string begin = "<!-- settings table: begin -->\n";
  const std::string end = "<!-- settings table: end -->\n";
  auto b = readme.find(begin);
  auto e = readme.find(end);
  ASSERT_NE(b, std::string::npos) << "README lacks " << begin;
  ASSERT_NE(e, std::string::npos) << "README lacks " << end;
  ASSERT_LT(b, e);
  const std::string got = readme.substr(b + begin.size(), e - b - begin.size());
  EXPECT_EQ(got, markdownTable()) << "the README's table between the markers should read:\n"
                                  << markdownTable();
}

}  // namespace
}  // namespace qim::config
