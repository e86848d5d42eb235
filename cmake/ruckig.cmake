# Ruckig (jerk-limited online trajectories, MIT licence): its source distribution, pinned by
# version and hash, fetched from the package registry with pip at configure time, then built
# here as a static library without its cloud client (which calls a remote service) and linked
# into the extension. Nothing of it is installed but its licence, which goes with the wheel.
set(VELMORA_RUCKIG_VERSION 0.19.4)
set(VELMORA_RUCKIG_SHA256 71d003bf0ff9aa0031d4520b0290a5ffa6458149f5afce8be3ed6d6fba49ea64)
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
  # The sdist's metadata step needs its build backend (scikit-build-core and nanobind, which this
  # build has already): without build isolation pip runs it in place, in about a second. Where
  # they are missing, the isolated form sets them up first.
  set(_rk_pip "${Python_EXECUTABLE}" -m pip download --no-deps --no-binary=:all: --disable-pip-version-check
      "ruckig==${VELMORA_RUCKIG_VERSION}" -d "${_rk_dir}")
  execute_process(COMMAND ${_rk_pip} --no-build-isolation RESULT_VARIABLE _rk_result OUTPUT_QUIET ERROR_QUIET)
  if(NOT _rk_result EQUAL 0)
    execute_process(COMMAND ${_rk_pip} RESULT_VARIABLE _rk_result OUTPUT_QUIET)
  endif()
  if(NOT _rk_result EQUAL 0 OR NOT EXISTS "${_rk_archive}")
    message(FATAL_ERROR "pip could not fetch the source distribution of ruckig ${VELMORA_RUCKIG_VERSION}")
  endif()
  file(SHA256 "${_rk_archive}" _rk_hash)
  if(NOT _rk_hash STREQUAL VELMORA_RUCKIG_SHA256)
    message(FATAL_ERROR "ruckig-${VELMORA_RUCKIG_VERSION}.tar.gz has the SHA-256 ${_rk_hash}, not the pinned one")
  endif()
endif()
if(NOT EXISTS "${_rk_src}/CMakeLists.txt")
  file(ARCHIVE_EXTRACT INPUT "${_rk_archive}" DESTINATION "${_rk_dir}")
endif()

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
