// The process's thread count, for tests that check a bound on threads.
#pragma once

#include <fstream>
#include <string>

namespace qim::mesh::testing {

// "Threads:" of /proc/self/status; -1 when it cannot be read.
inline int processThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = -1;
      status >> n;
      return n;
    }
    status.ignore(1 << 20, '\n');
  }
  return -1;
}

}  // namespace qim::mesh::testing
