#The production observation sink from the settings and its metrics line.
qim_library(qim_node_mesh_observation_sink SOURCES mesh_observation_sink.cc DEPS
                qim_mesh_observation_sink qim_config qim_platform)
    target_link_libraries(qim_node INTERFACE qim_node_mesh_observation_sink)

        qim_test(qim_node_mesh_observation_sink_test SOURCES
                     mesh_observation_sink_test.cc DEPS qim_node_mesh_observation_sink)
