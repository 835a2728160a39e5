# Enrollment: the join request, the approval poll and the verification of the
# signed approval against the cluster authority.
qim_library(qim_node_agent_enrollment
  SOURCES
    enrollment.cc
    enrollment_payload.cc
    enrollment_verify.cc
  DEPS qim_agent qim_authority qim_client qim_config qim_state qim_node_agent_mesh_config_authority
       qim_platform)
target_link_libraries(qim_node_agent_lib INTERFACE qim_node_agent_enrollment)

qim_test(qim_node_agent_enrollment_test
  SOURCES
    enrollment_test.cc
    enrollment_verify_test.cc
  DEPS qim_node_agent_enrollment qim_authority_signer)
