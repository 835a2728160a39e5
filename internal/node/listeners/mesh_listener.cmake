#The mesh HTTP listener : settings overlay and key, binding with the port
#scan, the swappable handler, start and stop, and its report.
qim_library(qim_node_mesh_listener SOURCES mesh_listener.cc DEPS
                qim_node_mesh_quic_endpoint qim_platform_http qim_fabric_quic_transport
                    qim_client qim_config qim_state qim_platform)
    target_link_libraries(qim_node INTERFACE qim_node_mesh_listener)

        qim_test(qim_node_mesh_listener_test SOURCES mesh_listener_test.cc DEPS
                     qim_node_mesh_listener)

qim_test(qim_node_mesh_listener_websocket_load_test
  SOURCES mesh_listener_websocket_load_test.cc
  DEPS qim_node_mesh_listener qim_mesh_server_http
  LABELS load)

qim_test(qim_node_mesh_listener_bounds_test
  SOURCES mesh_listener_bounds_test.cc
  DEPS qim_node_mesh_listener)
