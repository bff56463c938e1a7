# Included into llama.cpp's configuration (CMAKE_PROJECT_INCLUDE): its libraries compile as unity
# batches, about a quarter of the processor time of one object per file. The few files that define a
# file-local name another file defines too compile on their own.
if(PROJECT_NAME STREQUAL "llama.cpp" AND NOT KORVID_UNITY_DEFERRED)
  set(KORVID_UNITY_DEFERRED ON)
  function(korvid_llama_unity_exceptions)
    set(root "${CMAKE_SOURCE_DIR}")
    set_source_files_properties(
      "${root}/src/llama-kv-cache-dsv4.cpp" "${root}/src/models/deepseek4.cpp" "${root}/src/models/gemma4.cpp"
      TARGET_DIRECTORY llama PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    set_source_files_properties("${root}/ggml/src/ggml-cpu/arch/x86/repack.cpp"
      TARGET_DIRECTORY ggml-cpu PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endfunction()
  cmake_language(DEFER DIRECTORY "${CMAKE_SOURCE_DIR}" CALL korvid_llama_unity_exceptions)
endif()
