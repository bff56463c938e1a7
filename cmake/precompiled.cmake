# One precompiled header for the project's libraries: the standard headers, fmt and nlohmann's
# JSON, which nearly every unity batch reads. Parsing them again in each batch took a third of the
# libraries' compile time in the sanitizer build (Clang, -O0) and an eighth at GCC's -O2. It is built once, by an otherwise empty library, and reused by every
# library whose flags are that library's; the test binaries have their own (tests/CMakeLists.txt).
set(KORVID_LIBRARY_PCH ON CACHE BOOL "Share one precompiled header among the project's libraries")
set(KORVID_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring> <deque>
  <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <span> <string>
  <string_view> <thread> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

function(korvid_library_pch_target)
  set(source ${PROJECT_BINARY_DIR}/korvid_library_pch.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "// Nothing of its own: the library exists to build the precompiled header.\n")
  add_library(korvid_library_pch OBJECT ${source})
  target_link_libraries(korvid_library_pch PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(korvid_library_pch PRIVATE ${KORVID_PCH_HEADERS})
endfunction()

function(_korvid_library_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _korvid_library_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether a target links fmt, itself or through the libraries it links: the header is built with
# fmt's definitions, and GCC will not use it for a file compiled without them.
function(_korvid_reaches_fmt target out)
  set(${out} OFF PARENT_SCOPE)
  set(queue ${target})
  set(seen)
  while(queue)
    list(POP_FRONT queue current)
    if(current IN_LIST seen OR NOT TARGET ${current})
      continue()
    endif()
    list(APPEND seen ${current})
    if(current STREQUAL "fmt::fmt")
      set(${out} ON PARENT_SCOPE)
      return()
    endif()
    get_target_property(type ${current} TYPE)
    set(links)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${current} LINK_LIBRARIES)
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      string(REGEX REPLACE "^\\$<(LINK_ONLY|BUILD_INTERFACE):(.*)>$" "\\2" link "${link}")
      if(link AND NOT link MATCHES "NOTFOUND$")
        list(APPEND queue ${link})
      endif()
    endforeach()
  endwhile()
endfunction()

# Gives the shared header to each of the project's own libraries that compiles as the header's
# library does. Clang refuses a header built with other code generation (visibility, position
# independence, target features), so a library with options or a visibility of its own, or one
# that is not position independent, keeps parsing its headers itself; so does one with C
# sources, which a C++ header cannot serve. The tests and benchmarks are not libraries of the
# project.
function(korvid_share_library_pch)
  if(NOT KORVID_LIBRARY_PCH)
    return()
  endif()
  get_target_property(pch_options korvid_library_pch COMPILE_OPTIONS)
  _korvid_library_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    if(target STREQUAL korvid_library_pch)
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${dir})
    if(where MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
    get_target_property(own_pch ${target} PRECOMPILE_HEADERS)
    get_target_property(reused ${target} PRECOMPILE_HEADERS_REUSE_FROM)
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(NOT options STREQUAL pch_options OR visibility OR NOT pic OR own_pch OR reused OR sources)
      continue()
    endif()
    _korvid_reaches_fmt(${target} fmt)
    if(NOT fmt)
      continue()
    endif()
    target_precompile_headers(${target} REUSE_FROM korvid_library_pch)
  endforeach()
endfunction()
