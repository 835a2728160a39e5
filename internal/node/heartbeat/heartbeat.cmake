# The heartbeat of each pass (request with its mesh section, update hint
# hand-off) and the telemetry and self-observation reports.
qim_library(qim_node_heartbeat
  SOURCES
    heartbeat.cc
    heartbeat_mesh.cc
    heartbeat_vpn_reports.cc
    telemetry.cc
  DEPS qim_agent qim_client qim_meshproto_peer_records qim_vpnflow qim_config qim_state qim_node_update_hint qim_platform fmt::fmt)
target_link_libraries(qim_node INTERFACE qim_node_heartbeat)

qim_test(qim_node_heartbeat_test
  SOURCES
    heartbeat_mesh_test.cc
    heartbeat_vpn_reports_test.cc
  DEPS qim_node_heartbeat)
