# Peer discovery and connectivity: the peer cache, connection states, the
# recovery and connection-intent plans, and the manager's QUIC probe cycle.
qim_library(qim_peers_connectivity
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_cache.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_cache_json.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_state.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_recovery_plan.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_intent.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_manager.cc
  DEPS qim_fabric_quic_transport qim_fabric_planning qim_peers_scoped_config qim_meshproto_peer_records
       qim_meshproto_envelope qim_platform)
target_link_libraries(qim_peers INTERFACE qim_peers_connectivity)

qim_test(qim_peers_connectivity_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_cache_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_state_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_recovery_plan_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_intent_test.cc
  DEPS qim_peers_connectivity)

# The probe cycle against real QUIC fabric servers on loopback.
qim_test(qim_peers_connection_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_manager_test.cc
  DEPS qim_peers_connectivity qim_fabric_quic_server)
