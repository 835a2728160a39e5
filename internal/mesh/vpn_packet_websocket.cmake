# Tests of the VPN packet WebSocket mode (built into qim_mesh_http_surface).
qim_test(qim_mesh_vpn_packet_websocket_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/vpn_packet_websocket_test.cc
  DEPS qim_mesh_server_http qim_dev_control_plane qim_authority_signer)
