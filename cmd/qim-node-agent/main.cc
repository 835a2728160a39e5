// qim-node-agent: the long-running agent of one cluster node.
#include <string>
#include <vector>

#include "cmd/qim-node-agent/wiring.h"
#include "internal/node/spine/agent.h"
#include "internal/platform/log.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  qim::node_agent::Options options;
  options.make_steps = qim::node_agent::ProductionSteps;
  const int status = qim::node_agent::Run(args, options);
  // The stop's last lines leave before static destruction begins (the
  // logger writes out at exit too, after it).
  qim::log_flush();
  return status;
}
