# Peer discovery and connectivity: the peer cache, connection states, the
# recovery and connection-intent plans, and the manager's QUIC probe cycle.
qim_library(qim_mesh_peers
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_cache.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_cache_json.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_state.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_recovery_plan.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_intent.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_manager.cc
  DEPS qim_mesh_fabric_quic_transport qim_mesh_planning qim_mesh_scoped_config qim_mesh_peer_records
       qim_mesh_envelope qim_platform)
target_link_libraries(qim_peers INTERFACE qim_mesh_peers)

qim_test(qim_mesh_peers_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/peer_cache_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_state_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_recovery_plan_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/peer_connection_intent_test.cc
  DEPS qim_mesh_peers)

# The probe cycle against real QUIC fabric servers on loopback.
qim_test(qim_mesh_peer_connection_manager_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_connection_manager_test.cc
  DEPS qim_mesh_peers qim_mesh_fabric_quic_server)
