#The node's QUIC fabric endpoint: a new certificate per start, the QUIC fabric
#server with the program's event logger, and the address-in-use test.
qim_library(qim_node_mesh_quic_endpoint SOURCES mesh_quic_endpoint.cc DEPS
                qim_fabric_quic_server qim_fabric_quic_transport qim_config qim_state
                    qim_platform_quic qim_platform)
    target_link_libraries(qim_node INTERFACE qim_node_mesh_quic_endpoint)

        qim_test(qim_node_mesh_quic_endpoint_test SOURCES mesh_quic_endpoint_test.cc DEPS
                     qim_node_mesh_quic_endpoint qim_meshproto_envelope qim_fabricproto)
