# Writes the C++ table of the tray texts from the locale files (one JSON file per locale, keyed
# as the front end's "tray" and "errors" groups), so the tray and the front end read one source.
# cmake -DLOCALE_DIR=... -DOUTPUT=... -P generate_tray_strings.cmake

set(locales ar bg ca cs da de en es fr he hi hu hy id it ja ko ne nl pl pt ru sv th tr uk vi zh zh-TW)
# The fields of TrayStrings in their order, each with its group and key in the locale file.
set(fields
  "tray:autoLanguage" "tray:cancel" "tray:checkUpdates" "errors:commandFailedTitle" "tray:copyLastTranscript"
  "errors:filePostProcessFailedTitle" "errors:fileTranscriptionFailedTitle" "tray:language"
  "errors:micPermissionDeniedTitle" "errors:microphoneSilentTitle" "tray:model" "errors:modelLoadFailedTitle"
  "errors:noInputDeviceTitle" "errors:noModelSelectedTitle" "tray:otherLanguages" "errors:pasteBlockedElevatedTitle"
  "errors:pasteFailedTitle" "errors:postProcessFailedTitle" "tray:quit" "errors:recordingFailedTitle"
  "tray:secureInputWarning" "tray:settings" "errors:shortcutTakenTitle" "errors:transcriptionFailedTitle" "tray:unloadModel")

set(out "// Generated from src/tray_i18n/locales/*.json by generate_tray_strings.cmake; do not edit.\n")
string(APPEND out "#include \"tray_i18n/tray_strings.hpp\"\n\nnamespace korvid::tray_i18n::detail {\n\n")
string(APPEND out "std::span<LocaleRow const> locale_rows()\n{\n    static constexpr LocaleRow rows[] = {\n")
foreach(locale IN LISTS locales)
  set(file "${LOCALE_DIR}/${locale}.json")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "Missing tray locale file ${file}")
  endif()
  file(READ "${file}" content)
  string(APPEND out "        { \"${locale}\", {\n")
  foreach(field IN LISTS fields)
    string(REGEX MATCH "^([a-z]+):(.+)$" _ "${field}")
    set(group "${CMAKE_MATCH_1}")
    set(key "${CMAKE_MATCH_2}")
    string(JSON text ERROR_VARIABLE failure GET "${content}" "${group}" "${key}")
    if(failure OR text STREQUAL "")
      message(FATAL_ERROR "${file}: ${group}.${key} is missing or empty ${failure}")
    endif()
    string(REPLACE "\\" "\\\\" text "${text}")
    string(REPLACE "\"" "\\\"" text "${text}")
    string(APPEND out "            \"${text}\",\n")
  endforeach()
  string(APPEND out "        } },\n")
endforeach()
string(APPEND out "    };\n    return rows;\n}\n\n}\n")

# Rewritten only when it changed, so an untouched table does not rebuild its users.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
  if(previous STREQUAL out)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${out}")
