# The VPN fabric-session dialer's records and reports: dial statistics with
# capacity counters, the QUIC carrier's pressure list, and the dialer that
# makes the gateway's fabric-session transport.
qim_library(qim_node_vpn_fabric
  SOURCES
    vpn_fabric_dial_stats.cc
    vpn_fabric_quic_pressure.cc
    vpn_fabric_session_dial.cc
  DEPS qim_node_heartbeat qim_vpngateway qim_fabric_quic_transport qim_fabric_planning
       qim_meshproto_peer_records qim_client qim_config qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_vpn_fabric)

qim_test(qim_node_vpn_fabric_test
  SOURCES
    vpn_fabric_dial_stats_test.cc
    vpn_fabric_quic_pressure_test.cc
    vpn_fabric_session_dial_test.cc
  DEPS qim_node_vpn_fabric qim_fabric_quic_server qim_platform_quic)
