// The VPN road trace's table: per step p50, min and max over the pings that
// reached it, the total from TUN to TUN and the kernel's and the wires'
// share of it, the routes the envelopes took and where untraced pings were
// lost sight of.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/vpn_road/trace_timeline.h"

namespace qim::roadtrace {

class Report {
 public:
  // A ping answered, traced to its end or as far as it was seen.
  void add(const PingTrace& trace);
  // A ping that got no answer.
  void lost() { ++sent_, ++lost_; }
  void print(std::FILE* out, const std::string& title) const;
  int traced() const { return traced_; }

 private:
  struct Row {
    std::string label;
    Share share = Share::kProcess;
    std::vector<double> us;
  };
  void addSegments(const std::vector<Segment>& segments);
  void addTotals(const std::vector<Segment>& segments);
  void printRow(std::FILE* out, const std::string& label, std::vector<double> us,
                const char* unit) const;

  int sent_ = 0, lost_ = 0, traced_ = 0;
  std::vector<Row> rows_;  // in road order
  std::vector<double> total_, kernel_, kernelShare_;
  std::map<std::string, int> routes_;
  std::map<std::string, int> brokeAt_;
};

}  // namespace qim::roadtrace
