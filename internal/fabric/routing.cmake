# Route model, scheduler, channel router, and the route health and pressure
# trackers: plain values and two small locked trackers, no I/O.
qim_library(qim_fabric_routing
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_scheduler.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_channel_router.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_health.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_pressure.cc
  DEPS qim_meshproto_errors qim_fabric_transport qim_platform)
target_link_libraries(qim_fabric INTERFACE qim_fabric_routing)

qim_test(qim_fabric_routing_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_scheduler_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_channel_router_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_health_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_pressure_test.cc
  DEPS qim_fabric_routing)
