# The mesh state's route bookkeeping: the route generation tracker and its
# report, the route-health routes and the client packet ingress inputs from
# the control plane.
qim_library(qim_node_mesh_route_state
  SOURCES
    mesh_route_generation.cc
    mesh_route_health.cc
    mesh_ingress_inputs.cc
    mesh_refresh.cc
  DEPS qim_client qim_meshproto_envelope qim_fabric_planning qim_vpnflow qim_vpningress
       qim_state qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_mesh_route_state)

qim_test(qim_node_mesh_route_state_test
  SOURCES
    mesh_route_generation_test.cc
    mesh_route_health_test.cc
    mesh_ingress_inputs_test.cc
    mesh_refresh_test.cc
  DEPS qim_node_mesh_route_state nlohmann_json::nlohmann_json)

# Route-health probing with its feedback refresh, and the heartbeat's mesh
# route and runtime reports. They read the mesh state record (its header);
# the record's library calls the reports.
qim_library(qim_node_mesh_reports
  SOURCES
    mesh_route_health_probe.cc
    mesh_route_reports.cc
    mesh_runtime_reports.cc
  DEPS qim_node_mesh_route_state qim_node_mesh_config qim_agent qim_peers_connectivity qim_mesh_synthetic
       qim_mesh_forward_transport qim_fabric_quic_transport qim_fabric_quic_server
       qim_mesh_server_http qim_vpngateway qim_vpningress qim_client qim_config qim_state
       qim_platform fmt::fmt)
target_link_libraries(qim_node INTERFACE qim_node_mesh_reports)

qim_test(qim_node_mesh_reports_test
  SOURCES
    mesh_route_health_probe_test.cc
    mesh_route_reports_test.cc
    mesh_runtime_reports_test.cc
  DEPS qim_node_mesh_reports qim_node_mesh_state qim_dev_control_plane_mesh_config
       qim_dev_control_plane qim_authority_signer qim_mesh_forwarding qim_fabric_planning
       qim_platform_quic nlohmann_json::nlohmann_json)
