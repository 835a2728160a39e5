# The mesh state's route bookkeeping: the route generation tracker and its
# report, the route-health routes and the client packet ingress inputs from
# the control plane.
qim_library(qim_node_agent_mesh_route_state
  SOURCES
    mesh_route_generation.cc
    mesh_route_health.cc
    mesh_runtime_reports.cc
    mesh_ingress_inputs.cc
  DEPS qim_client qim_mesh_envelope qim_mesh_planning qim_vpnruntime_flow qim_vpnruntime_ingress
       qim_state qim_platform)
target_link_libraries(qim_node_agent_lib INTERFACE qim_node_agent_mesh_route_state)

qim_test(qim_node_agent_mesh_route_state_test
  SOURCES
    mesh_route_generation_test.cc
    mesh_route_health_test.cc
    mesh_ingress_inputs_test.cc
  DEPS qim_node_agent_mesh_route_state nlohmann_json::nlohmann_json)
