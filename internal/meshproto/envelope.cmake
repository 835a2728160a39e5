# The production envelope, configured routes, both envelope checks, the
# synthetic envelope and the VPN packet batch envelope: plain records and
# pure functions, no I/O.
qim_library(qim_meshproto_envelope
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mesh_route.cc
    ${CMAKE_CURRENT_LIST_DIR}/production_envelope.cc
    ${CMAKE_CURRENT_LIST_DIR}/production_route_config.cc
    ${CMAKE_CURRENT_LIST_DIR}/synthetic_envelope.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet.cc
  DEPS qim_meshproto_errors qim_platform)
target_link_libraries(qim_meshproto INTERFACE qim_meshproto_envelope)

qim_test(qim_meshproto_envelope_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/mesh_error_texts_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/production_envelope_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/production_route_config_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_test.cc
  DEPS qim_meshproto_envelope)
