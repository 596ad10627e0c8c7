# The page commands: dispatcher, command table, argument readers and bodies.
# commands_desktop.cpp holds the real window openers (desktop/windows.h); the
# program that links it links the windows module as well.
add_library(ravo_commands STATIC
  ${CMAKE_CURRENT_LIST_DIR}/commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/command_args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/commands_desktop.cpp
)
target_include_directories(ravo_commands PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_commands PUBLIC ravo_ipc_client ravo_log ravo_shell ravo_core)
