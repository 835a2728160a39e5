# The client packet ingress: VPN client uploads scheduled per flow and sent
# as production envelopes over route candidates; downloads from the inbox.
qim_library(qim_vpnruntime_ingress
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_ingress.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_packet_send.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_client_route_choice.cc
  DEPS qim_vpnruntime qim_vpnruntime_flow qim_mesh_envelope qim_mesh_errors
       qim_mesh_forward_transport qim_platform)
