# The live mesh configuration: the lease and periodic refresh gates and the
# re-application of a reloaded configuration to the running mesh state.
qim_library(qim_node_mesh_refresh
  SOURCES mesh_refresh_apply.cc
  DEPS qim_node_mesh_assembly qim_node_mesh_state qim_node_mesh_reports
       qim_node_mesh_route_state qim_node_mesh_peer_reports qim_node_mesh_listener
       qim_node_mesh_quic_endpoint qim_node_mesh_event_log qim_node_mesh_config
       qim_peers_connectivity qim_mesh_synthetic qim_mesh_forward_transport qim_fabric_quic_transport
       qim_mesh_server_http qim_mesh_remote_workspace qim_vpningress qim_client qim_config qim_state qim_platform
       fmt::fmt qim_node_vpn_fabric qim_vpngateway)
target_link_libraries(qim_node INTERFACE qim_node_mesh_refresh)

qim_test(qim_node_mesh_refresh_test
  SOURCES mesh_refresh_apply_test.cc
  DEPS qim_node_mesh_refresh qim_node_mesh_endpoint_report qim_authority_signer
       qim_dev_control_plane_mesh_config qim_dev_control_plane qim_platform_httpclient
       qim_peers_connectivity qim_mesh_forwarding qim_fabric_quic_server qim_fabric_planning
       qim_mesh_synthetic qim_fabric_quic_transport qim_platform_quic
       nlohmann_json::nlohmann_json)

# The heartbeat's mesh endpoint report (it computes the peer plans as the
# assembly does).
qim_library(qim_node_mesh_endpoint_report
  SOURCES mesh_endpoint_report.cc
  DEPS qim_node_mesh_assembly qim_node_mesh_state qim_peers_connectivity qim_client qim_config
       qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_endpoint_report)
