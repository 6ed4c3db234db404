# The account-level tools of the dispatcher: joined to tavrel_agent from their own list, one block
# per tool family.

# hand-offs, A2A credentials, abuse entries, the admin blocklist and spam reports
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/handoff_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/a2a_credential_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/abuse_tools.cpp
)

# feedback and account deletion
target_sources(tavrel_agent PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/feedback_tools.cpp
  ${CMAKE_CURRENT_LIST_DIR}/account_delete_tool.cpp
)
