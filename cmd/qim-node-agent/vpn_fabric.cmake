# The VPN fabric-session dialer's records and reports: dial statistics with
# capacity counters, and the QUIC carrier's pressure list.
qim_library(qim_node_agent_vpn_fabric
  SOURCES
    vpn_fabric_dial_stats.cc
    vpn_fabric_quic_pressure.cc
  DEPS qim_node_agent_heartbeat qim_mesh_fabric_quic_transport qim_mesh_peer_records qim_platform)
target_link_libraries(qim_node_agent_lib INTERFACE qim_node_agent_vpn_fabric)

qim_test(qim_node_agent_vpn_fabric_test
  SOURCES
    vpn_fabric_dial_stats_test.cc
    vpn_fabric_quic_pressure_test.cc
  DEPS qim_node_agent_vpn_fabric)
