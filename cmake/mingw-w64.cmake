# Cross build for 64-bit Windows with Debian's mingw-w64 compilers (POSIX
# thread model, so std::thread and std::mutex work), tests run under wine.
# The project's dependencies for this target are set up in cmake/windows.cmake;
# scripts/build-windows.sh passes the toolchain and builds OpenSSL.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest runs the .exe files through wine (cmake/windows.cmake adds the
# prefix and quiets wine's own log).
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)

# Static binaries: one .exe and nothing beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# The relay's coroutines and templates give one object more sections than
# the default object format holds.
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")
