# The pooled QUIC fabric carrier and its reports, and what connects have
# learnt about its endpoints.
qim_library(qim_fabric_quic_transport
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_quic_transport.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_endpoint_memory.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_session_manager.cc
  DEPS qim_fabric_transport qim_fabric_planning qim_platform_quic qim_fabricproto qim_platform)
target_link_libraries(qim_fabric INTERFACE qim_fabric_quic_transport)

qim_test(qim_fabric_quic_transport_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_quic_transport_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_endpoint_memory_test.cc
  DEPS qim_fabric_quic_transport)
