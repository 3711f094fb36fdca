# Cross-build for Windows (x86_64) with Debian's mingw-w64 compilers of the
# posix thread model, so that std::thread and std::mutex work. The runtime is
# linked statically: the programs need no DLL beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come only from the mingw tree (zlib from
# libz-mingw-w64-dev) and from the prefix that scripts/setup-windows fills
# (minizip and GoogleTest built for this target).
set(UPDATER_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/x86_64" CACHE PATH
    "Prefix of the libraries cross-built for this target")
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${UPDATER_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
