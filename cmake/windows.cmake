# Dependencies of the Windows build (see cmake/mingw-w64.cmake): Boost's
# headers through a folder that holds nothing but them, Boost.JSON and
# Boost.URL compiled from their sources, OpenSSL built for the target by
# scripts/build-windows.sh, and GoogleTest from Debian's source copy.

set(TOLVEK_OPENSSL_ROOT "" CACHE PATH "OpenSSL built for mingw-w64 (include/ and lib/)")
if(NOT EXISTS "${TOLVEK_OPENSSL_ROOT}/lib/libcrypto.a")
  message(FATAL_ERROR "TOLVEK_OPENSSL_ROOT (${TOLVEK_OPENSSL_ROOT}) holds no lib/libcrypto.a; "
                      "scripts/build-windows.sh builds it")
endif()

# -O2 as in the Linux build: g++ 12 at -O3 reports false overflows inside the
# standard library's string and vector code.
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG")

# Windows 10 and later; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
# localtime_r and gmtime_r from the C library.
add_compile_definitions(_POSIX_THREAD_SAFE_FUNCTIONS=200112L)

find_package(Threads REQUIRED)

# /usr/include also holds glibc's headers, which must never reach the cross
# compiler: it sees a folder with a link to Boost alone.
set(boost_include ${CMAKE_BINARY_DIR}/boost-include)
if(NOT EXISTS ${boost_include}/boost)
  file(MAKE_DIRECTORY ${boost_include})
  file(CREATE_LINK /usr/include/boost ${boost_include}/boost SYMBOLIC)
endif()
add_library(Boost::headers INTERFACE IMPORTED)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${boost_include})
# Asio's sockets.
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)

add_library(tolvek_boost_src STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_src.cc)
target_link_libraries(tolvek_boost_src PUBLIC Boost::headers)
add_library(Boost::json ALIAS tolvek_boost_src)
add_library(Boost::url ALIAS tolvek_boost_src)

add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${TOLVEK_OPENSSL_ROOT}/lib/libcrypto.a
  INTERFACE_INCLUDE_DIRECTORIES ${TOLVEK_OPENSSL_ROOT}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
add_library(OpenSSL::SSL STATIC IMPORTED)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION ${TOLVEK_OPENSSL_ROOT}/lib/libssl.a
  INTERFACE_INCLUDE_DIRECTORIES ${TOLVEK_OPENSSL_ROOT}/include
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(TOLVEK_TESTS)
  # Built from source with the project's compiler; its own warnings are not
  # ours to fail on.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  get_directory_property(saved_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "")
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${saved_options}")
  include(GoogleTest)
  enable_testing()
  # Tests run under wine in a prefix of this build folder, which
  # scripts/build-windows.sh makes before the first test. Discovery runs
  # when the tests do, so that building needs no wine.
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine
      WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= /usr/lib/wine/wine64)
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
