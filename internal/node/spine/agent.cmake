# The spine of the program: start-up, signal handling, the heartbeat ticker and
# loop (all steps injected, see steps.h); the program is cmd/qim-node-agent.
qim_library(qim_node_spine
  SOURCES
    agent.cc
    signals.cc
    ticker.cc
  DEPS qim_config qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_spine)

# Hands heartbeat update hints to the host agent's trigger file.
qim_library(qim_node_update_hint
  SOURCES
    update_hint.cc
  DEPS qim_client qim_hostagent qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_update_hint)

qim_test(qim_node_spine_test
  SOURCES
    agent_test.cc
    ticker_test.cc
  DEPS qim_node_spine qim_test_support)

qim_test(qim_node_update_hint_test
  SOURCES
    update_hint_test.cc
  DEPS qim_node_update_hint qim_hostagent qim_test_support)
