# The heartbeat's peer plans and reports and the rendezvous lease posture.
qim_library(qim_node_agent_mesh_peer_reports
  SOURCES mesh_peer_reports.cc
  DEPS qim_mesh_peers qim_state qim_platform)
target_link_libraries(qim_node_agent_lib INTERFACE qim_node_agent_mesh_peer_reports)

qim_test(qim_node_agent_mesh_peer_reports_test
  SOURCES mesh_peer_reports_test.cc
  DEPS qim_node_agent_mesh_peer_reports)
