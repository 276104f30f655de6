# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, which std::thread and std::mutex need). Used by scripts/build-windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KIV_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KIV_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KIV_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KIV_MINGW}-windres)
set(CMAKE_AR ${KIV_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KIV_MINGW}-ranlib CACHE FILEPATH "")

# Libraries and headers only from the MinGW tree and the folders given to
# the build; programs (ccache, the generators) from the machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KIV_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -O2 rather than CMake's -O3: what the Linux build is tuned and checked
# with, and GCC 12 reports false overlaps and bounds at -O3.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "")

# One .exe that needs nothing but Windows: the C++ runtime, winpthreads and
# libgcc linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
