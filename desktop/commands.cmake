# The page commands: dispatcher, command table, argument readers and bodies.
# commands_desktop.cpp binds the commands to the real window openers.
add_library(ravo_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_desktop.cpp
)
target_include_directories(ravo_commands PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_commands PUBLIC ravo_windows ravo_ipc_client ravo_log ravo_shell ravo_core)
