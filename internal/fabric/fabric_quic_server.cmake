# The QUIC fabric server: listener, connection and stream tasks on bounded
# worker pools, forward requests handed to installed handlers, other frames
# to a session.
qim_library(qim_fabric_quic_server
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabric_quic_server.cc
          ${CMAKE_CURRENT_LIST_DIR}/fabric_worker_pool.cc
  DEPS qim_meshproto_envelope qim_meshproto_errors qim_fabric_quic_transport
       qim_platform_quic qim_fabricproto qim_platform)
target_link_libraries(qim_fabric INTERFACE qim_fabric_quic_server)

qim_test(qim_fabric_quic_server_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabric_quic_server_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/fabric_worker_pool_test.cc
  DEPS qim_fabric_quic_server qim_test_support)

qim_test(qim_fabric_quic_server_load_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabric_quic_server_load_test.cc
  DEPS qim_fabric_quic_server qim_test_support
  LABELS load)
