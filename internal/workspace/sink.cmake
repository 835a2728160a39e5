# The remote-workspace adapter sink: frame-batch probes into adapter sessions
# with mailboxes, consumers, resume preflight, and the sink's reports.
qim_library(qim_workspace_sink
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_probe_sink.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_sink_records.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_sink_reads.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_sink_consumers.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_sink_preflight.cc
          ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_sink_report.cc
  DEPS qim_platform)
target_link_libraries(qim_workspace INTERFACE qim_workspace_sink)

qim_test(qim_workspace_sink_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/remote_workspace_probe_sink_test.cc
  DEPS qim_workspace_sink)
