# The scoped mesh configuration file: decoding and validation (the records of
# its peer directory, recovery seeds and rendezvous leases are
# internal/meshproto's).
qim_library(qim_peers_scoped_config
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scoped_config.cc
  DEPS qim_fabric_planning qim_meshproto_peer_records qim_meshproto_envelope qim_meshproto_errors qim_platform fmt::fmt)
target_link_libraries(qim_peers INTERFACE qim_peers_scoped_config)

qim_test(qim_peers_scoped_config_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/scoped_config_test.cc
  DEPS qim_peers_scoped_config qim_test_support)
