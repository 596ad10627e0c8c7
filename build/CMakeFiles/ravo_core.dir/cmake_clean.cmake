file(REMOVE_RECURSE
  "CMakeFiles/ravo_core.dir/core/core_error.cpp.o"
  "CMakeFiles/ravo_core.dir/core/core_error.cpp.o.d"
  "CMakeFiles/ravo_core.dir/core/data_dir.cpp.o"
  "CMakeFiles/ravo_core.dir/core/data_dir.cpp.o.d"
  "CMakeFiles/ravo_core.dir/core/ipc.cpp.o"
  "CMakeFiles/ravo_core.dir/core/ipc.cpp.o.d"
  "CMakeFiles/ravo_core.dir/core/json.cpp.o"
  "CMakeFiles/ravo_core.dir/core/json.cpp.o.d"
  "CMakeFiles/ravo_core.dir/core/manifest.cpp.o"
  "CMakeFiles/ravo_core.dir/core/manifest.cpp.o.d"
  "CMakeFiles/ravo_core.dir/core/timestamp.cpp.o"
  "CMakeFiles/ravo_core.dir/core/timestamp.cpp.o.d"
  "libravo_core.a"
  "libravo_core.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/ravo_core.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
