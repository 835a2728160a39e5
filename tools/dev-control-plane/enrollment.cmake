# Enrollment: join requests, bootstrap polls and signed node approvals, with
# the cluster authority key they are signed with.
qim_library(qim_dev_control_plane_enrollment
  SOURCES
    cluster_key.cc
    enrollment.cc
  DEPS qim_dev_control_plane qim_authority_signer qim_authority qim_client qim_platform_http qim_platform)
target_link_libraries(qim_dev_control_plane_lib INTERFACE qim_dev_control_plane_enrollment)

qim_test(qim_dev_control_plane_enrollment_test
  SOURCES
    enrollment_test.cc
  DEPS qim_dev_control_plane_enrollment qim_node_enrollment qim_test_support)
