# The node's advertised endpoint candidates (operator, JSON list, STUN, relay,
# QUIC fabric listener, network interfaces) and their checks.
qim_library(qim_node_mesh_advertised_endpoints
  SOURCES mesh_advertised_endpoints.cc
  DEPS qim_node_mesh_peer_reports qim_node_mesh_config qim_node_mesh_listener
       qim_platform_netif qim_client qim_config qim_state qim_platform fmt::fmt)
target_link_libraries(qim_node INTERFACE qim_node_mesh_advertised_endpoints)

qim_test(qim_node_mesh_advertised_endpoints_test
  SOURCES mesh_advertised_endpoints_test.cc
  DEPS qim_node_mesh_advertised_endpoints qim_platform_exec)
