
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/core/core_error.cpp" "CMakeFiles/ravo_core.dir/core/core_error.cpp.o" "gcc" "CMakeFiles/ravo_core.dir/core/core_error.cpp.o.d"
  "/work/main/core/data_dir.cpp" "CMakeFiles/ravo_core.dir/core/data_dir.cpp.o" "gcc" "CMakeFiles/ravo_core.dir/core/data_dir.cpp.o.d"
  "/work/main/core/ipc.cpp" "CMakeFiles/ravo_core.dir/core/ipc.cpp.o" "gcc" "CMakeFiles/ravo_core.dir/core/ipc.cpp.o.d"
  "/work/main/core/json.cpp" "CMakeFiles/ravo_core.dir/core/json.cpp.o" "gcc" "CMakeFiles/ravo_core.dir/core/json.cpp.o.d"
  "/work/main/core/manifest.cpp" "CMakeFiles/ravo_core.dir/core/manifest.cpp.o" "gcc" "CMakeFiles/ravo_core.dir/core/manifest.cpp.o.d"
  "/work/main/core/timestamp.cpp" "CMakeFiles/ravo_core.dir/core/timestamp.cpp.o" "gcc" "CMakeFiles/ravo_core.dir/core/timestamp.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
