# The daemon's endpoint, the setup probes and auxiliary-file integrity: joined to tavrel_agent from
# their own list. The endpoint type lives with the IPC client.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/probe_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ipc_endpoint.cpp
  ${CMAKE_CURRENT_LIST_DIR}/setup_probes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/aux_integrity.cpp
)
target_link_libraries(tavrel_agent PUBLIC tavrel_ipc_client)
