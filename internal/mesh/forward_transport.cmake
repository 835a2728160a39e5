# The production and synthetic forward transports over the shared QUIC fabric
# carrier and the route loop they share. The reply records and stream ids are
# the QUIC fabric server's.
qim_library(qim_mesh_forward_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/forward_route_loop.cc
    ${CMAKE_CURRENT_LIST_DIR}/production_transport.cc
    ${CMAKE_CURRENT_LIST_DIR}/synthetic_quic_transport.cc
  DEPS qim_fabric_routing qim_meshproto_envelope qim_mesh_synthetic qim_fabric_quic_server
       qim_fabric_quic_transport
       qim_fabric_transport qim_meshproto_errors qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_forward_transport)

qim_test(qim_mesh_forward_transport_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forward_transport_test.cc
  DEPS qim_mesh_forward_transport qim_fabric_quic_transport qim_fabric_planning qim_platform_quic)
