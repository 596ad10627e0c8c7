# The console logger: env filter, line formatter and the process-wide sink.
add_library(ravo_log STATIC ${CMAKE_CURRENT_LIST_DIR}/log.cpp)
target_include_directories(ravo_log PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravo_log PUBLIC ravo_core PRIVATE Threads::Threads)
