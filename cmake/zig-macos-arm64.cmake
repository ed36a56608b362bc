# The launcher for Apple silicon Macs, cross-built with Zig (zig-macos.cmake).
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(_tavrin_zig_arch aarch64)
include("${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake")
