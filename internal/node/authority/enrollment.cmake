# Enrollment: the join request, the approval poll and the verification of the
# signed approval against the cluster authority.
qim_library(qim_node_enrollment
  SOURCES
    enrollment.cc
    enrollment_payload.cc
    enrollment_verify.cc
  DEPS qim_agent qim_authority qim_client qim_config qim_state qim_node_mesh_config_authority
       qim_platform)
target_link_libraries(qim_node INTERFACE qim_node_enrollment)

qim_test(qim_node_enrollment_test
  SOURCES
    enrollment_test.cc
    enrollment_verify_test.cc
  DEPS qim_node_enrollment qim_authority_signer)

# Hostile replies for the approval and mesh configuration decoders, seeded
# by the AFL++ corpus.
qim_test(qim_node_signed_inputs_fuzz_test
  SOURCES signed_inputs_fuzz_test.cc
  DEPS qim_node_enrollment qim_node_mesh_config)
if(TARGET qim_node_signed_inputs_fuzz_test)
  target_compile_definitions(qim_node_signed_inputs_fuzz_test PRIVATE
    QIM_FUZZ_CORPUS="${PROJECT_SOURCE_DIR}/tests/fuzz/corpus")
endif()
