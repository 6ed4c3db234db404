# Path safety, inline files and skill packages for the dispatcher: joined to tavrel_agent from their
# own list, with the file classification they share with the quarantine.
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/path_safety.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_risk.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inline_file_view.cpp
  ${CMAKE_CURRENT_LIST_DIR}/skill_package.cpp
  ${CMAKE_CURRENT_LIST_DIR}/../../quarantine/file_type.cpp
)
