# VPN assignment upkeep and status: leases, the gateway's transport choice,
# the status reports with the exit's DNS servers.
qim_library(qim_node_vpn_assignment
  SOURCES
    vpn_assignment.cc
    vpn_assignment_status.cc
  DEPS qim_node_vpn_fabric qim_node_mesh_state qim_node_mesh_refresh qim_vpngateway
       qim_client qim_config qim_state qim_platform fmt::fmt)
target_link_libraries(qim_node INTERFACE qim_node_vpn_assignment)

qim_test(qim_node_vpn_assignment_test
  SOURCES vpn_assignment_test.cc
  DEPS qim_node_vpn_assignment qim_dev_control_plane_vpn_assignments qim_test_support)
