# The file transfer tools of the dispatcher: joined to tavrel_agent from their own list.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/transfer_tools.cpp
)
