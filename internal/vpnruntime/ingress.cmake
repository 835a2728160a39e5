# The client packet ingress: VPN client uploads scheduled per flow and sent
# as production envelopes over route candidates; downloads from the inbox.
qim_library(qim_vpnruntime_ingress
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_ingress.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_send.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_route_choice.cc
  DEPS qim_vpnruntime qim_vpnruntime_flow qim_meshproto_envelope qim_meshproto_errors
       qim_mesh_forward_transport qim_platform)

qim_test(qim_vpnruntime_ingress_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_ingress_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_send_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_route_choice_test.cc
  DEPS qim_vpnruntime_ingress)

# Real parts: three mesh nodes on loopback QUIC and the entry's HTTP server.
qim_test(qim_vpnruntime_ingress_mesh_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_ingress_mesh_test.cc
  DEPS qim_vpnruntime_ingress qim_mesh_server_http qim_mesh_forwarding qim_fabric_quic_server
       qim_fabric_planning qim_mesh_synthetic qim_fabric_quic_transport qim_platform_quic
       qim_platform_httpclient)
