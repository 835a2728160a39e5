# The client side of the VPN send path: flow keys, flow channels with their
# route quality, windows and pressure verdict, and the route manager.
qim_library(qim_vpnruntime_flow
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/flow_key.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_scheduler.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_route_quality.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_adaptive.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_snapshot.cc
    ${CMAKE_CURRENT_LIST_DIR}/route_manager.cc
  DEPS qim_platform)

qim_test(qim_vpnruntime_flow_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/flow_key_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_scheduler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/route_manager_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_snapshot_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_adaptive_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/flow_channels_test.cc
  DEPS qim_vpnruntime_flow)
