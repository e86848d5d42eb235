# Ruckig (jerk-limited online trajectories, MIT licence), linked into the extension. Two ways in:
# - by default its source distribution, pinned by version and SHA-256, fetched with pip at
#   configure time and built here as a static library without its cloud client (which calls a
#   remote service). pip takes it from the package index, or with the index closed
#   (PIP_NO_INDEX=1) from a folder named by PIP_FIND_LINKS: a wheelhouse;
# - with -DVELMORA_USE_INSTALLED_RUCKIG=ON an installed Ruckig of this version or later (a
#   distribution's or conda's package, or one built from its source), found by find_package in
#   CMAKE_PREFIX_PATH: nothing is fetched.
# Sets VELMORA_RUCKIG_INCLUDE and, where it is known, VELMORA_RUCKIG_LICENSE; nothing of Ruckig
# is installed with the wheel but that licence, in its metadata.
set(VELMORA_RUCKIG_VERSION 0.19.4)
set(VELMORA_RUCKIG_SHA256 71d003bf0ff9aa0031d4520b0290a5ffa6458149f5afce8be3ed6d6fba49ea64)
option(VELMORA_USE_INSTALLED_RUCKIG
       "Link an installed Ruckig (find_package(ruckig)) in place of its fetched source distribution" OFF)
set(VELMORA_RUCKIG_LICENSE_FILE "" CACHE FILEPATH
    "With VELMORA_USE_INSTALLED_RUCKIG: Ruckig's licence, for the wheel's metadata")

if(VELMORA_USE_INSTALLED_RUCKIG)
  find_package(ruckig ${VELMORA_RUCKIG_VERSION} CONFIG REQUIRED)
  get_target_property(VELMORA_RUCKIG_INCLUDE ruckig::ruckig INTERFACE_INCLUDE_DIRECTORIES)
  set(VELMORA_RUCKIG_LICENSE "${VELMORA_RUCKIG_LICENSE_FILE}")
  # Ruckig's installed files hold no licence, and its code is compiled into the extension (its
  # headers at least): a wheel carries it, from the file named here.
  if(DEFINED SKBUILD_METADATA_DIR AND NOT EXISTS "${VELMORA_RUCKIG_LICENSE}")
    message(FATAL_ERROR "With an installed Ruckig, name its licence file, which the wheel carries: "
                        "-DVELMORA_RUCKIG_LICENSE_FILE=/path/to/ruckig/LICENSE (the LICENSE at the top "
                        "of Ruckig's source; pip: -C cmake.define.VELMORA_RUCKIG_LICENSE_FILE=...)")
  endif()
  message(STATUS "Ruckig ${ruckig_VERSION}: installed, from ${ruckig_DIR}")
  return()
endif()

set(_rk_dir "${CMAKE_BINARY_DIR}/_ruckig")
set(_rk_archive "${_rk_dir}/ruckig-${VELMORA_RUCKIG_VERSION}.tar.gz")
set(_rk_src "${_rk_dir}/ruckig-${VELMORA_RUCKIG_VERSION}")

if(EXISTS "${_rk_archive}")
  file(SHA256 "${_rk_archive}" _rk_hash)
  if(NOT _rk_hash STREQUAL VELMORA_RUCKIG_SHA256)
    file(REMOVE_RECURSE "${_rk_dir}")
  endif()
endif()
if(NOT EXISTS "${_rk_archive}")
  # Only ruckig itself is taken as source. Its metadata step runs in this interpreter's
  # environment (--no-build-isolation): Ruckig builds with scikit-build-core too, which is here
  # already, so that pip needs nothing but the archive itself, from the index or a wheelhouse.
  set(_rk_fetch "${Python_EXECUTABLE}" -m pip download --no-deps --no-binary=ruckig --no-build-isolation
                --disable-pip-version-check "ruckig==${VELMORA_RUCKIG_VERSION}" -d "${_rk_dir}")
  # A relative folder in PIP_FIND_LINKS is taken from the source tree, where `pip install .` runs.
  execute_process(COMMAND ${_rk_fetch} WORKING_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}"
                  RESULT_VARIABLE _rk_result OUTPUT_VARIABLE _rk_out ERROR_VARIABLE _rk_out)
  if(NOT _rk_result EQUAL 0 OR NOT EXISTS "${_rk_archive}")
    # One error that says what pip was told (its command line and the settings it took from the
    # environment), what it said, and the two ways that need no package index. Lines that start
    # with a space are printed as they are; CMake wraps the others.
    list(JOIN _rk_fetch " " _rk_command)
    set(_rk_settings "")
    foreach(_rk_var PIP_NO_INDEX PIP_INDEX_URL PIP_EXTRA_INDEX_URL PIP_FIND_LINKS PIP_CONFIG_FILE)
      if(DEFINED ENV{${_rk_var}})
        string(APPEND _rk_settings "\n    ${_rk_var}=$ENV{${_rk_var}}")
      endif()
    endforeach()
    if(_rk_settings STREQUAL "")
      set(_rk_settings "\n    (none)")
    endif()
    string(STRIP "${_rk_out}" _rk_out)
    string(REPLACE "\n" "\n    " _rk_out "${_rk_out}")
    message(FATAL_ERROR
      "Ruckig ${VELMORA_RUCKIG_VERSION}, which velmora links, could not be fetched with pip: its source distribution, "
      "ruckig-${VELMORA_RUCKIG_VERSION}.tar.gz. pip ran in ${CMAKE_CURRENT_SOURCE_DIR}:\n"
      "    ${_rk_command}\n"
      "with these settings from the environment:${_rk_settings}\n"
      "It said:\n"
      "    ${_rk_out}\n"
      "Two ways to build with no package index (README.md, \"Install and test\"):\n"
      "1. A wheelhouse. Where the network is, fetch Ruckig's source distribution into a folder "
      "(tools/wheelhouse.sh also adds the build tools' wheels):\n"
      "    python3 -m pip download --no-deps --no-binary ruckig ruckig==${VELMORA_RUCKIG_VERSION} -d wheelhouse\n"
      "Then build with the index closed and the folder named by its absolute path, in the environment "
      "(pip's command-line options do not reach this step):\n"
      "    PIP_NO_INDEX=1 PIP_FIND_LINKS=/path/to/wheelhouse python3 -m pip install --no-build-isolation .\n"
      "2. An installed Ruckig ${VELMORA_RUCKIG_VERSION} or later, found by find_package(ruckig), with the LICENSE "
      "at the top of Ruckig's source named for the wheel, which carries it:\n"
      "    CMAKE_PREFIX_PATH=/its/prefix python3 -m pip install -C cmake.define.VELMORA_USE_INSTALLED_RUCKIG=ON "
      "-C cmake.define.VELMORA_RUCKIG_LICENSE_FILE=/its/source/LICENSE .")
  endif()
  file(SHA256 "${_rk_archive}" _rk_hash)
  if(NOT _rk_hash STREQUAL VELMORA_RUCKIG_SHA256)
    message(FATAL_ERROR "ruckig-${VELMORA_RUCKIG_VERSION}.tar.gz, as pip fetched it, has the SHA-256 ${_rk_hash}, "
                        "not the pinned ${VELMORA_RUCKIG_SHA256}: the index or wheelhouse holds another file "
                        "under that name")
  endif()
endif()
if(NOT EXISTS "${_rk_src}/CMakeLists.txt")
  file(ARCHIVE_EXTRACT INPUT "${_rk_archive}" DESTINATION "${_rk_dir}")
endif()
message(STATUS "Ruckig ${VELMORA_RUCKIG_VERSION}: its source distribution, ${_rk_archive}")

# Plain variables: the library's option() calls take them as they are.
set(BUILD_CLOUD_CLIENT OFF)
set(BUILD_EXAMPLES OFF)
set(BUILD_TESTS OFF)
set(BUILD_BENCHMARK OFF)
set(BUILD_PYTHON_MODULE OFF)
set(BUILD_SHARED_LIBS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_subdirectory("${_rk_src}" "${CMAKE_BINARY_DIR}/_ruckig_build" EXCLUDE_FROM_ALL)
# The library's own install rules (headers, archive, CMake package) are not run: the wheel
# installs only the component "velmora".
set(VELMORA_RUCKIG_LICENSE "${_rk_src}/LICENSE")
set(VELMORA_RUCKIG_INCLUDE "${_rk_src}/include")
