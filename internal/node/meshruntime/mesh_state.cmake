# The mesh state record with its forwarding view and heartbeat reports, the
# mesh's logger callbacks, and the start-up assembly.
qim_library(qim_node_mesh_event_log
  SOURCES mesh_event_log.cc
  DEPS qim_node_service_channel_access_stats qim_mesh_server_http qim_mesh_synthetic qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_event_log)

qim_library(qim_node_mesh_state
  SOURCES
    mesh_state.cc
    mesh_state_reports.cc
  DEPS qim_node_mesh_event_log qim_node_mesh_listener qim_node_heartbeat qim_node_mesh_config
       qim_node_service_channel_access_stats qim_mesh_server_http qim_mesh_forwarding qim_mesh_forward_transport
       qim_fabric_quic_server qim_fabric_quic_transport qim_mesh_observation_sink
       qim_node_mesh_route_state qim_node_mesh_reports qim_node_mesh_peer_reports
       qim_peers_connectivity qim_mesh_remote_workspace qim_vpngateway
       qim_vpningress qim_node_vpn_fabric qim_client qim_config
       qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_state)
# The reports read the record, whose library calls the reports: a cycle of
# static libraries, which the linker resolves by repeating them.
target_link_libraries(qim_node_mesh_reports PUBLIC qim_node_mesh_state)

qim_library(qim_node_mesh_assembly
  SOURCES mesh_assembly.cc
  DEPS qim_node_mesh_state qim_node_mesh_config qim_node_mesh_listener
       qim_node_mesh_observation_sink qim_node_mesh_quic_endpoint qim_mesh_synthetic
       qim_node_mesh_route_state qim_peers_connectivity qim_mesh_server_http qim_mesh_forward_transport
       qim_mesh_remote_workspace qim_vpngateway qim_vpnflow qim_vpningress qim_client
       qim_config qim_state qim_platform qim_node_vpn_fabric qim_vpngateway)
target_link_libraries(qim_node INTERFACE qim_node_mesh_assembly)

qim_test(qim_node_mesh_state_test
  SOURCES mesh_state_test.cc
  DEPS qim_node_mesh_state)

qim_test(qim_node_mesh_failure_wake_test
  SOURCES mesh_failure_wake_test.cc
  DEPS qim_node_mesh_state qim_node_spine qim_test_support)

qim_test(qim_node_mesh_assembly_test
  SOURCES mesh_assembly_test.cc
  DEPS qim_node_mesh_assembly qim_node_heartbeat qim_authority_signer
       qim_dev_control_plane_mesh_config qim_platform_httpclient qim_test_support)

qim_test(qim_node_mesh_event_log_test
  SOURCES mesh_event_log_test.cc
  DEPS qim_node_mesh_event_log)
