# Endpoint candidate scoring and the route planner: pure functions that turn
# the peers' endpoint candidates into route sets.
qim_library(qim_fabric_planning
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/endpoint_candidate_scoring.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_planner.cc
  DEPS qim_fabric_routing qim_fabric_transport qim_platform)
target_link_libraries(qim_fabric INTERFACE qim_fabric_planning)

qim_test(qim_fabric_planning_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/endpoint_candidate_scoring_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/fabric_route_planner_test.cc
  DEPS qim_fabric_planning)
