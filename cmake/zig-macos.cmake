# Cross-builds the launcher for macOS from Linux with Zig, which carries the
# macOS C library headers and system library stubs (no Apple SDK) and whose
# linker writes an ad hoc code signature, as an arm64 Mac requires (and an
# Intel Mac accepts). Included by the toolchain file of each architecture,
# which sets CMAKE_SYSTEM_PROCESSOR and _tavrin_zig_arch (Zig's name for it).
# The pinned Zig comes from scripts/fetch-tool.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0 CACHE STRING "Oldest macOS the launcher runs on")

get_filename_component(_tavrin_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
execute_process(
  COMMAND "${_tavrin_root}/scripts/fetch-tool" zig
  OUTPUT_VARIABLE _tavrin_zig_home OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _tavrin_fetch)
if(NOT _tavrin_fetch EQUAL 0)
  message(FATAL_ERROR "scripts/fetch-tool zig failed")
endif()

# CMake wants one program per compiler: small wrappers that add the target.
# (Zig refuses "aarch64-macos.11"; the minor version must be written.)
set(_tavrin_wrappers "${CMAKE_BINARY_DIR}/zig-wrappers")
set(_tavrin_target "${_tavrin_zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET}")
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET MATCHES "\\.")
  set(_tavrin_target "${_tavrin_target}.0")
endif()
foreach(_tool cc c++ ar ranlib)
  set(_args "${_tool}")
  if(_tool STREQUAL "cc" OR _tool STREQUAL "c++")
    set(_args "${_tool} -target ${_tavrin_target}")
  endif()
  file(WRITE "${_tavrin_wrappers}/zig-${_tool}"
    "#!/bin/sh\nexec \"${_tavrin_zig_home}/zig\" ${_args} \"$@\"\n")
  file(CHMOD "${_tavrin_wrappers}/zig-${_tool}"
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_C_COMPILER "${_tavrin_wrappers}/zig-cc")
set(CMAKE_CXX_COMPILER "${_tavrin_wrappers}/zig-c++")
set(CMAKE_AR "${_tavrin_wrappers}/zig-ar" CACHE FILEPATH "")
set(CMAKE_RANLIB "${_tavrin_wrappers}/zig-ranlib" CACHE FILEPATH "")
# Zig chooses the architecture from the target; no -arch flag.
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")

# Only the header-only JSON library is taken from the host. It is seen through
# a folder of its own so that /usr/include, with the host's C library, never
# reaches the cross compiler.
set(_tavrin_stage "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_tavrin_stage}/include" "${_tavrin_stage}/share/cmake")
foreach(_pair "include/nlohmann;/usr/include/nlohmann"
              "share/cmake/nlohmann_json;/usr/share/cmake/nlohmann_json")
  list(GET _pair 0 _link)
  list(GET _pair 1 _target)
  if(NOT EXISTS "${_tavrin_stage}/${_link}")
    file(CREATE_LINK "${_target}" "${_tavrin_stage}/${_link}" SYMBOLIC)
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH "${_tavrin_stage}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
