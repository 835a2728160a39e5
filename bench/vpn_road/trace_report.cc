/*
 * Gathers the timed steps of many pings into one table. Each added trace files its steps into rows
 * by label; then a broken trace counts only where it broke, while a complete one also feeds the
 * route counts and totals. Rows can therefore hold different numbers of samples. Printing leaves
 * the collected data unchanged.
 */
#include "bench/vpn_road/trace_report.h"

#include <algorithm>

namespace qim::roadtrace {

namespace {

constexpr std::size_t kLabelWidth = 52;

// Pads to `width` characters (not bytes: the labels hold arrows).
std::string padded(const std::string& text, std::size_t width) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so "→", three bytes long, counts as one.
  const auto chars = static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xc0) != 0x80; }));
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

double micros(std::int64_t ns) { return static_cast<double>(ns) / 1e3; }

}  // namespace

void Report::add(const PingTrace& trace) {
  ++sent_;
  addSegments(trace.segments);
  // The steps seen so far stay in their rows, but a partial sum would pull the totals down.
  if (!trace.brokeAt.empty()) {
    ++brokeAt_[trace.brokeAt];
    return;
  }
  ++traced_;
  ++routes_["up " + trace.up + ", down " + trace.down];
  addTotals(trace.segments);
}

// Each step into its row; a step not seen before goes after the row of the
// step before it, so that rows of different routes keep road order.
void Report::addSegments(const std::vector<Segment>& segments) {
  std::size_t next = 0;
  for (const Segment& s : segments) {
    auto it =
        std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.label == s.label; });
    if (it == rows_.end()) {
      it = rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(std::min(next, rows_.size())),
                        Row{s.label, s.share, {}});
    }
    it->us.push_back(micros(s.ns));
    // Kept as an index because an insert can invalidate iterators. With rows A, C and steps A, B,
    // C: A sets 1, B goes in at 1, C is found at 2.
    next = static_cast<std::size_t>(it - rows_.begin()) + 1;
  }
}

void Report::addTotals(const std::vector<Segment>& segments) {
  std::int64_t total = 0, kernel = 0;
  for (const Segment& s : segments) {
    // A detail's time already lies inside another step and would count twice.
    if (s.share != Share::kDetail) total += s.ns;
    if (s.share == Share::kKernel) kernel += s.ns;
  }
  total_.push_back(micros(total));
  kernel_.push_back(micros(kernel));
  kernelShare_.push_back(
      total > 0 ? 100.0 * static_cast<double>(kernel) / static_cast<double>(total) : 0.0);
}

void Report::printRow(std::FILE* out, const std::string& label, std::vector<double> us,
                      const char* unit) const {
  // Without samples there is no median, front or back to read.
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // For an even count the p50 is the upper middle: 1, 2, 3, 4 gives 3.
  std::fprintf(out, "%s %5zu %10.1f %10.1f %10.1f%s\n", padded(label, kLabelWidth).c_str(),
               us.size(), us[us.size() / 2], us.front(), us.back(), unit);
}

void Report::print(std::FILE* out, const std::string& title) const {
  std::fprintf(out, "%s: %d pings, %d traced to the end, %d lost\n", title.c_str(), sent_, traced_,
               lost_);
  for (const auto& [route, n] : routes_) std::fprintf(out, "  route %s: %d\n", route.c_str(), n);
  std::fprintf(out, "%s %5s %10s %10s %10s\n", padded("step (us)", kLabelWidth).c_str(), "n", "p50",
               "min", "max");
  for (const Row& r : rows_) printRow(out, r.label, r.us, "");
  printRow(out, "total: client TUN → TUN", total_, "");
  printRow(out, "  kernel and wire (the kernel, wire, host rows)", kernel_, "");
  // The median of each ping's own share, not the ratio of the two medians above.
  printRow(out, "  their share of the total", kernelShare_, " %");
  for (const auto& [step, n] : brokeAt_) {
    std::fprintf(out, "  lost sight of %d at: %s\n", n, step.c_str());
  }
}

}  // namespace qim::roadtrace
