# The libraries of the Windows build, as the targets find_package makes on
# Linux, from the folders scripts/build-windows prepares:
#   KIV_WINDOWS_HEADERS  links to the header-only libraries' own folders
#                        (boost, CLI, nlohmann, spdlog, fmt) and nothing else
#   KIV_WINDOWS_OPENSSL, KIV_WINDOWS_SODIUM, KIV_WINDOWS_IDN2, KIV_WINDOWS_GTEST
#                        install prefixes of the static libraries built for Windows
foreach(var KIV_WINDOWS_HEADERS KIV_WINDOWS_OPENSSL KIV_WINDOWS_SODIUM KIV_WINDOWS_IDN2 KIV_WINDOWS_GTEST)
  if(NOT IS_DIRECTORY "${${var}}")
    message(FATAL_ERROR "${var} must name a folder (scripts/build-windows sets it up)")
  endif()
endforeach()

# Windows 10 and later; the W functions; no min/max macros over std::min.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
                        BOOST_ALL_NO_LIB)

function(kiv_header_target name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KIV_WINDOWS_HEADERS}" ${ARGN})
endfunction()

kiv_header_target(Boost::headers)
# Its compiled part is kiv-core/net/boost_url_windows.cpp.
kiv_header_target(Boost::url)
kiv_header_target(CLI11::CLI11)
kiv_header_target(nlohmann_json::nlohmann_json)
kiv_header_target(fmt::fmt INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY)
# Header-only too (no SPDLOG_COMPILED_LIB), on the header-only fmt.
kiv_header_target(spdlog::spdlog INTERFACE_LINK_LIBRARIES fmt::fmt)

function(kiv_static_target name prefix library)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES
    IMPORTED_LOCATION "${prefix}/lib/${library}"
    INTERFACE_INCLUDE_DIRECTORIES "${prefix}/include" ${ARGN})
endfunction()

kiv_static_target(OpenSSL::Crypto ${KIV_WINDOWS_OPENSSL} libcrypto.a)
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt user32 advapi32)
kiv_static_target(OpenSSL::SSL ${KIV_WINDOWS_OPENSSL} libssl.a INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
kiv_static_target(PkgConfig::SODIUM ${KIV_WINDOWS_SODIUM} libsodium.a INTERFACE_COMPILE_DEFINITIONS SODIUM_STATIC
  INTERFACE_LINK_LIBRARIES advapi32)
kiv_static_target(PkgConfig::IDN2 ${KIV_WINDOWS_IDN2} libidn2.a INTERFACE_COMPILE_DEFINITIONS IDN2_STATIC)
kiv_static_target(GTest::gtest ${KIV_WINDOWS_GTEST} libgtest.a)
kiv_static_target(GTest::gtest_main ${KIV_WINDOWS_GTEST} libgtest_main.a INTERFACE_LINK_LIBRARIES GTest::gtest)
kiv_static_target(GTest::gmock ${KIV_WINDOWS_GTEST} libgmock.a INTERFACE_LINK_LIBRARIES GTest::gtest)
