# The libraries of the Windows build, cross-built as static libraries into
# RILO_WINDOWS_PREFIX by scripts/windows-deps.sh, under the target names the
# Linux build gets from find_package. Boost comes from Debian's own headers
# (Asio, Beast, JSON and URL compiled in, header-only).
set(wp ${RILO_WINDOWS_PREFIX})
if(NOT EXISTS ${wp}/lib/libssl.a)
  message(FATAL_ERROR "the Windows libraries are missing from '${wp}': run scripts/build-windows.sh")
endif()

function(rilo_windows_lib target)
  cmake_parse_arguments(L "" "" "LIBS;DEFINES;LINK" ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(files "")
  foreach(lib IN LISTS L_LIBS)
    list(APPEND files ${wp}/lib/lib${lib}.a)
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${wp}/include
    INTERFACE_COMPILE_DEFINITIONS "${L_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${files};${L_LINK}")
endfunction()

# Windows 10 and later; the lean headers (no COM, whose "interface" macro
# would clash with a field name).
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

rilo_windows_lib(ZLIB::ZLIB LIBS z)
rilo_windows_lib(SQLite::SQLite3 LIBS sqlite3)
rilo_windows_lib(OpenSSL::Crypto LIBS crypto LINK "ws2_32;crypt32;user32;advapi32;bcrypt")
rilo_windows_lib(OpenSSL::SSL LIBS "ssl;crypto" LINK "ws2_32;crypt32;user32;advapi32;bcrypt")
rilo_windows_lib(CURL::libcurl LIBS curl DEFINES CURL_STATICLIB LINK "OpenSSL::SSL;${wp}/lib/libssl.a;${wp}/lib/libcrypto.a;ZLIB::ZLIB;ws2_32;crypt32;bcrypt")
# i18n before uc whatever order a module names them in.
rilo_windows_lib(ICU::uc LIBS "icui18n;icuuc;icudata" DEFINES U_STATIC_IMPLEMENTATION LINK advapi32)
rilo_windows_lib(ICU::i18n LIBS "icui18n;icuuc;icudata" DEFINES U_STATIC_IMPLEMENTATION LINK advapi32)
rilo_windows_lib(PkgConfig::ARGON2 LIBS argon2)
rilo_windows_lib(PkgConfig::LIBZIP LIBS zip DEFINES ZIP_STATIC LINK "ZLIB::ZLIB;bcrypt;advapi32")
rilo_windows_lib(EXPAT::EXPAT LIBS expat DEFINES XML_STATIC)
rilo_windows_lib(JPEG::JPEG LIBS jpeg)
rilo_windows_lib(PNG::PNG LIBS png16 LINK ZLIB::ZLIB)
rilo_windows_lib(PkgConfig::WEBP LIBS webp)
rilo_windows_lib(PkgConfig::WEBPDEMUX LIBS webpdemux LINK PkgConfig::WEBP)
rilo_windows_lib(PkgConfig::WEBPMUX LIBS webpmux LINK PkgConfig::WEBP)
rilo_windows_lib(PkgConfig::LCMS2 LIBS lcms2)
# libmagic over PCRE2's POSIX layer; it reads magic.mgc beside the program.
rilo_windows_lib(PkgConfig::LIBMAGIC LIBS "magic;pcre2-posix;pcre2-8" DEFINES PCRE2_STATIC LINK shlwapi)
file(COPY ${wp}/share/misc/magic.mgc DESTINATION ${CMAKE_BINARY_DIR})
rilo_windows_lib(fmt::fmt LIBS fmt)
rilo_windows_lib(GTest::gtest LIBS gtest LINK Threads::Threads)
rilo_windows_lib(GTest::gmock LIBS gmock LINK GTest::gtest)
rilo_windows_lib(GTest::gtest_main LIBS gtest_main LINK GTest::gtest)

# date/tz reads the zone database as text from the "tzdata" folder beside
# the program; the object below tells it so before main.
rilo_windows_lib(date::date LIBS "" DEFINES "ONLY_C_LOCALE=1;HAS_STRING_VIEW=1;USE_OS_TZDB=0;HAS_REMOTE_API=0;AUTO_DOWNLOAD=0")
add_library(rilo_zones OBJECT ${PROJECT_SOURCE_DIR}/core/platform/zones_windows.cpp)
target_link_libraries(rilo_zones PRIVATE date::date)
add_library(date::date-tz INTERFACE IMPORTED GLOBAL)
set_target_properties(date::date-tz PROPERTIES
  INTERFACE_LINK_LIBRARIES "date::date;$<TARGET_OBJECTS:rilo_zones>;${wp}/lib/libdate-tz.a;ole32;shell32")
set(RILO_TZDATA ${CMAKE_BINARY_DIR}/tzdata)
file(COPY ${wp}/share/tzdata DESTINATION ${CMAKE_BINARY_DIR})

# Boost from the build machine's headers only, in a folder of their own so
# that no other host header is seen.
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-include)
file(CREATE_LINK /usr/include/boost ${CMAKE_BINARY_DIR}/boost-include/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/boost-include
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
add_library(rilo_boost_src STATIC ${PROJECT_SOURCE_DIR}/cmake/windows/boost_src.cpp)
target_link_libraries(rilo_boost_src PUBLIC Boost::headers)
add_library(Boost::json ALIAS rilo_boost_src)
add_library(Boost::url ALIAS rilo_boost_src)

# One static program: the C and C++ runtimes and the thread library inside.
add_link_options(-static -static-libgcc -static-libstdc++)

# Tests that stay Linux-only (README, "Tests on Windows"): they fork, set
# the process's zone through TZ, drive raw POSIX sockets or modes, or need
# peers that run on Linux (the SMTP server, workbooks written by openpyxl).
set(RILO_LINUX_ONLY_TESTS clock_test config_test mail_test xlsx_test sheetimport_test update_test)
set(RILO_LINUX_ONLY_TEST_SOURCES
  core/log/log_test.cpp core/store/backup_test.cpp core/httpd/httpd_test.cpp
  apps/shop/backup_test.cpp apps/shop/internal/hubserver/floorview_test.cpp apps/shop/internal/hubserver/mail_test.cpp
  apps/shop/internal/hubserver/uploads_test.cpp)
# Single cases: Wine keeps no access lists (the owner-only checks), "?" is
# no character of a Windows file name, the log quotes Windows' "\", and
# the expected paths are written the POSIX way; LibreOffice reads the
# written workbook back on Linux.
set(RILO_LINUX_ONLY_CASES
  ConfigFileTest.FirstRunWritesDefaultsWithNewKeys StoreTest.TheFileAndItsSideFilesAreTheOwnersAlone
  StoreTest.PathWithHashAndQuestionMarkOpensThatFile MirrorTest.AChoiceBeforeAnyDownloadAndAFailedWrite
  LogTest.UnopenableFileWarnsAndLogsToConsole join_under.AlwaysBelowTheBase
  XlsxWriteTest.ASpreadsheetSeesTextsNumbersAndAFrozenHeader)
string(REPLACE ";" ":" RILO_LINUX_ONLY_CASES "${RILO_LINUX_ONLY_CASES}")
