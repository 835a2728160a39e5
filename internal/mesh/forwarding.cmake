# Production forwarding of the mesh server: checks, observation, delivery at
# the destination, or the pass to the next hop through the forward transport.
qim_library(qim_mesh_forwarding
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/production_forward.cc
  DEPS qim_mesh_forward_transport qim_meshproto_envelope qim_meshproto_errors qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_forwarding)

qim_test(qim_mesh_forwarding_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/production_forward_test.cc
  DEPS qim_mesh_forwarding)

qim_test(qim_mesh_forwarding_three_node_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forwarding_three_node_test.cc
  DEPS qim_mesh_forwarding qim_fabric_quic_server qim_fabric_planning qim_mesh_synthetic
       qim_fabric_quic_transport qim_platform_quic)
