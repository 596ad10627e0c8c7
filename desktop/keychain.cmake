# Key storage: the Secret Service entry with the ~/.ravo/key fallback.
set(RAVO_APP_ID "com.ravo-labs.desktop" CACHE STRING "application identifier")
pkg_check_modules(RAVO_KEYCHAIN_SECRET REQUIRED IMPORTED_TARGET libsecret-1)

add_library(ravo_keychain STATIC ${CMAKE_CURRENT_LIST_DIR}/keychain.cpp)
target_include_directories(ravo_keychain PUBLIC ${PROJECT_SOURCE_DIR})
target_compile_definitions(ravo_keychain PRIVATE RAVO_APP_ID="${RAVO_APP_ID}")
target_link_libraries(ravo_keychain PUBLIC ravo_core PRIVATE ravo_log PkgConfig::RAVO_KEYCHAIN_SECRET)
