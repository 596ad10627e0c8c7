# The application's windows and their openers.
add_library(ravo_windows STATIC ${CMAKE_CURRENT_LIST_DIR}/windows.cpp)
target_include_directories(ravo_windows PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_windows PUBLIC ravo_shell ravo_ipc_client ravo_log)
