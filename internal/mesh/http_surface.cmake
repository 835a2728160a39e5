# The node's HTTP surface: fabric service-channel checks and the VPN client
# packet routes (uploads, long-poll downloads, the pass-on to the control plane).
qim_library(qim_mesh_http_surface
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/service_channel.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_channel_introspection.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_http.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_pass_on.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_download_backlog.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_websocket.cc
  DEPS qim_meshproto_envelope qim_meshproto_errors qim_client qim_authority qim_vpnqueue qim_platform_http_proxy
       qim_platform_http qim_platform_http_websocket qim_platform_httpclient qim_platform)
target_link_libraries(qim_mesh INTERFACE qim_mesh_http_surface)

qim_test(qim_mesh_http_surface_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_http_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/service_channel_test.cc
  DEPS qim_mesh_server_http qim_dev_control_plane qim_dev_control_plane_service_channels
       qim_authority_signer)

qim_test(qim_mesh_http_surface_load_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_long_poll_load_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_pass_on_load_test.cc
  DEPS qim_mesh_server_http qim_client
  LABELS load)
