# The heartbeat's peer plans and reports and the rendezvous lease posture.
qim_library(qim_node_mesh_peer_reports
  SOURCES mesh_peer_reports.cc
  DEPS qim_peers_connectivity qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_peer_reports)

qim_test(qim_node_mesh_peer_reports_test
  SOURCES mesh_peer_reports_test.cc
  DEPS qim_node_mesh_peer_reports)

# The warm-peer probe step: a probe cycle and its link observations.
qim_library(qim_node_mesh_warm_peer_probe
  SOURCES mesh_warm_peer_probe.cc
  DEPS qim_node_mesh_peer_reports qim_node_mesh_reports qim_node_mesh_state qim_client
       qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_warm_peer_probe)

qim_test(qim_node_mesh_warm_peer_probe_test
  SOURCES mesh_warm_peer_probe_test.cc
  DEPS qim_node_mesh_warm_peer_probe qim_dev_control_plane qim_fabric_quic_server
       qim_platform_quic)
