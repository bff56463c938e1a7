# Unity builds: each target compiles its sources as batches of KORVID_UNITY_BATCH files, one
# compiler run per batch, so the headers they share (the JSON and logging libraries, the standard
# library, GTK) are read once per batch instead of once per file. Only the build changes; what is
# compiled is the same.
option(KORVID_UNITY_BUILD "Compile each target's sources in batches (unity build)" ON)
set(KORVID_UNITY_BATCH 16 CACHE STRING "Source files per batch of a unity build")
if(KORVID_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${KORVID_UNITY_BATCH})
  # A batch includes its sources, so GCC takes each for a header and warns of every class that
  # uses a file-local type, which is only a warning about headers.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
endif()

# A file that defines a file-local name (an anonymous namespace's constant, helper or fixture)
# which another file of its target defines too compiles on its own: in one batch the two would
# clash. korvid_unity_apart(<folder of the target's CMakeLists.txt> <files relative to it>...)
function(korvid_unity_apart folder)
  list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/${folder}/")
  set_source_files_properties(${ARGN} DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}"
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Called once every folder is added.
function(korvid_unity_exceptions)
  korvid_unity_apart(platform/wayland linux_data_control_clipboard.cpp linux_kwin_windows.cpp linux_portal_remote_desktop.cpp session_layers.cpp)
  korvid_unity_apart(src/audio_toolkit/audio decode.cpp)
  korvid_unity_apart(src/lib/interface types_settings.cpp)
  korvid_unity_apart(src/managers/model/download direct_download.cpp hub_download.cpp)
  korvid_unity_apart(src/managers/transcription live/live_transcription.cpp)
  korvid_unity_apart(transcribe src/whisper/parakeet_model.cpp)
  if(KORVID_BUILD_TESTS)
    korvid_unity_apart(tests support/human_keys.cpp support/sway_session.cpp support/x_server.cpp)
    korvid_unity_apart(tests/settings json_read_test.cpp loading_test.cpp)
    korvid_unity_apart(tests/text output_filter_test.cpp)
  endif()
endfunction()
