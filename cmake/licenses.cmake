# The licences of the code compiled into the extension, which go with every copy of it: the wheel
# carries them in its metadata (dist-info/licenses/), beside velmora's own LICENSE that
# pyproject.toml names. They are Ruckig's; nanobind's, from its installed package's metadata;
# that of the hash map nanobind builds in (robin-map), which opens its header; and nlohmann/json's,
# made from its headers' copyright lines and their licence, MIT (the licence file of the PyPI
# package that ships the headers is its packager's, not the library's). No wheel is built without
# one of them.
if(NOT DEFINED SKBUILD_METADATA_DIR)
  return()
endif()

function(velmora_license name file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "The licence of ${name}, which is compiled into the extension, was not found "
                        "(\"${file}\"): the wheel would go without it")
  endif()
  install(FILES "${file}" DESTINATION "${SKBUILD_METADATA_DIR}/licenses" RENAME "${name}-LICENSE"
          COMPONENT velmora)
endfunction()

# The licence files a package's metadata lists (its dist-info folder's LICENSE, LICENCE, COPYING).
function(velmora_package_license name package)
  execute_process(
    COMMAND "${Python_EXECUTABLE}" -c [=[
import importlib.metadata, sys
dist = importlib.metadata.distribution(sys.argv[1])
found = sorted(f for f in dist.files or () if f.parts[0].endswith(".dist-info")
               and f.name.upper().startswith(("LICENSE", "LICENCE", "COPYING")))
print(dist.locate_file(found[0]) if found else "")
]=] "${package}"
    OUTPUT_VARIABLE file OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  velmora_license("${name}" "${file}")
endfunction()

velmora_license(ruckig "${VELMORA_RUCKIG_LICENSE}")
velmora_package_license(nanobind nanobind)

# robin-map's notice is the comment that opens its header: "/**", then " * " lines, then " */".
file(READ "${nanobind_ROOT}/../ext/robin_map/include/tsl/robin_map.h" _header LIMIT 4096)
string(FIND "${_header}" "MIT License" _mit)
string(FIND "${_header}" "\n */" _end)
set(_robin_map "")
if(_header MATCHES "^/\\*\\*\n" AND _mit GREATER 0 AND _end GREATER _mit)
  math(EXPR _end "${_end} - 4")
  string(SUBSTRING "${_header}" 4 ${_end} _text)
  string(REGEX REPLACE "(^|\n) \\* ?" "\\1" _text "${_text}")
  set(_robin_map "${CMAKE_CURRENT_BINARY_DIR}/robin-map-LICENSE")
  file(WRITE "${_robin_map}" "${_text}\n")
endif()
velmora_license(robin-map "${_robin_map}")

# nlohmann/json: every header says "SPDX-License-Identifier: MIT" and names its holders in
# "SPDX-FileCopyrightText:" lines. The MIT terms are those of velmora's own LICENSE.
file(GLOB_RECURSE _headers "${NLOHMANN_JSON_INCLUDE}/nlohmann/*.hpp")
set(_holders "")
set(_others "")
foreach(_h IN LISTS _headers)
  file(STRINGS "${_h}" _lines REGEX "SPDX-(FileCopyrightText|License-Identifier):" ENCODING UTF-8)
  foreach(_line IN LISTS _lines)
    if(_line MATCHES "SPDX-FileCopyrightText: *(.*)$")
      list(APPEND _holders "Copyright (c) ${CMAKE_MATCH_1}")
    elseif(NOT _line MATCHES "SPDX-License-Identifier: *MIT *$")
      list(APPEND _others "${_h}: ${_line}")
    endif()
  endforeach()
endforeach()
if(_others)
  list(JOIN _others "\n  " _others)
  message(FATAL_ERROR "nlohmann/json's headers name a licence other than MIT; the wheel's copy of its "
                      "licence would be wrong:\n  ${_others}")
endif()
file(READ "${CMAKE_CURRENT_SOURCE_DIR}/LICENSE" _mit)
string(FIND "${_mit}" "Permission is hereby granted" _terms)
set(_json "")
if(_holders AND _terms GREATER 0)
  list(REMOVE_DUPLICATES _holders)
  list(JOIN _holders "\n" _holders)
  string(SUBSTRING "${_mit}" ${_terms} -1 _mit)
  set(_json "${CMAKE_CURRENT_BINARY_DIR}/nlohmann-json-LICENSE")
  file(WRITE "${_json}" "MIT License\n\n${_holders}\n\n${_mit}")
endif()
velmora_license(nlohmann-json "${_json}")
