#VPN assignments and leases served to the agents(vpn_assignments.h).
qim_library(qim_dev_control_plane_vpn_assignments SOURCES vpn_assignments.cc DEPS
                qim_dev_control_plane qim_client qim_platform fmt::fmt)
    target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane_vpn_assignments)

qim_test(qim_dev_control_plane_vpn_assignments_test
  SOURCES vpn_assignments_test.cc
  DEPS qim_dev_control_plane_vpn_assignments qim_platform_httpclient)
