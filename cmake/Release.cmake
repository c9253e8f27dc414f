# The release binary, release/kiv-installer: the objects of kiv-installer linked so that only the
# C library comes from the host. libcurl is the one scripts/static-curl.sh builds (HTTP, HTTPS,
# Unix sockets and proxies only); OpenSSL, yaml-cpp, libyaml, zlib and zstd are Debian's static
# archives; libstdc++ and libgcc are linked in. Nothing is compiled twice, so the release costs one
# link, and it stays out of the default build: the tests that need it and the package target build
# it.
option(KIV_RELEASE "configure the release binary and the Debian package" ON)
if(NOT KIV_RELEASE)
  return()
endif()
set(KIV_STATIC_CURL_DIR /var/lib/kiv-installer-dev/curl-static CACHE PATH
  "static libcurl of the release build (scripts/static-curl.sh)")

find_library(KIV_STATIC_CURL NAMES libcurl.a PATHS ${KIV_STATIC_CURL_DIR}/lib NO_DEFAULT_PATH)
set(KIV_RELEASE_ARCHIVES ${KIV_STATIC_CURL})
foreach(lib yaml-cpp yaml ssl crypto z zstd)
  string(MAKE_C_IDENTIFIER "KIV_STATIC_${lib}" var)
  find_library(${var} NAMES lib${lib}.a)
  list(APPEND KIV_RELEASE_ARCHIVES ${${var}})
endforeach()

set(KIV_RELEASE_AVAILABLE ON)
foreach(archive IN LISTS KIV_RELEASE_ARCHIVES)
  if(NOT archive)
    set(KIV_RELEASE_AVAILABLE OFF)
  endif()
endforeach()
if(NOT KIV_RELEASE_AVAILABLE)
  message(WARNING "no release build: a static archive is missing (${KIV_RELEASE_ARCHIVES}); "
    "scripts/setup.sh installs and builds them")
  return()
endif()

add_executable(kiv-installer-release EXCLUDE_FROM_ALL
  $<TARGET_OBJECTS:kiv_main> $<TARGET_OBJECTS:kiv_build_info>
  ${CMAKE_SOURCE_DIR}/src/release/glibc_floor.cpp)
target_compile_options(kiv-installer-release PRIVATE ${KIV_WARNINGS})
set_target_properties(kiv-installer-release PROPERTIES OUTPUT_NAME kiv-installer
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/release)
add_dependencies(kiv-installer-release kiv)
# The library's archive by path, not the target: the target would bring its shared libraries.
target_link_libraries(kiv-installer-release PRIVATE $<TARGET_FILE:kiv> ${KIV_RELEASE_ARCHIVES}
  Threads::Threads ${CMAKE_DL_LIBS})
# Stripped: the symbols of the static libraries would more than double the size.
target_link_options(kiv-installer-release PRIVATE -static-libstdc++ -static-libgcc -s
  -Wl,--as-needed -Wl,--wrap=arc4random -Wl,--wrap=_dl_find_object)
set(KIV_RELEASE_BINARY ${CMAKE_BINARY_DIR}/release/kiv-installer)
# The newest C library version the release binary may need; the release tests hold it to that.
# Debian 12's own would be 2.36: src/release/glibc_floor.cpp stands in for the two newer calls.
set(KIV_RELEASE_GLIBC_FLOOR 2.34)

# The Debian package: the release binary as /usr/bin/kiv-installer, its manual page, bash
# completion, the status timer (installed, not enabled) and the files Debian asks of every
# package. Its libc6 dependency is read off the binary's symbols by dpkg-shlibdeps. A public
# build carries the public front's private TLS key: its binary is for root's eyes only.
if(KIV_BUILD STREQUAL "public")
  install(PROGRAMS ${KIV_RELEASE_BINARY} DESTINATION bin COMPONENT station
    PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
else()
  install(PROGRAMS ${KIV_RELEASE_BINARY} DESTINATION bin COMPONENT station)
endif()
# Who answers for the package is the deployment's to say.
if(NOT EXISTS ${KIV_DEPLOYMENT}/package/maintainer)
  message(FATAL_ERROR "the deployment ${KIV_DEPLOYMENT} names no package maintainer "
    "(package/maintainer)")
endif()
file(STRINGS ${KIV_DEPLOYMENT}/package/maintainer KIV_PACKAGE_MAINTAINER LIMIT_COUNT 1)
set(KIV_PACKAGE_DOCS ${CMAKE_BINARY_DIR}/package-docs)
string(TIMESTAMP KIV_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${KIV_PACKAGE_DOCS}/changelog
  "kiv-installer (${KIV_VERSION}) unstable; urgency=medium\n\n"
  "  * Release ${KIV_VERSION}.\n\n"
  " -- ${KIV_PACKAGE_MAINTAINER}  ${KIV_PACKAGE_DATE}\n")
# Debian wants both compressed with gzip -9n (no name or time inside, so the same bytes again).
add_custom_command(OUTPUT ${KIV_PACKAGE_DOCS}/kiv-installer.8.gz ${KIV_PACKAGE_DOCS}/changelog.gz
  COMMAND gzip -9n -c ${KIV_MANUAL} > ${KIV_PACKAGE_DOCS}/kiv-installer.8.gz
  COMMAND gzip -9n -c ${KIV_PACKAGE_DOCS}/changelog > ${KIV_PACKAGE_DOCS}/changelog.gz
  DEPENDS ${KIV_MANUAL} ${KIV_PACKAGE_DOCS}/changelog)
add_custom_target(kiv-package-docs DEPENDS ${KIV_PACKAGE_DOCS}/kiv-installer.8.gz
  ${KIV_PACKAGE_DOCS}/changelog.gz)
install(FILES ${KIV_PACKAGE_DOCS}/kiv-installer.8.gz DESTINATION share/man/man8 COMPONENT station)
install(FILES ${KIV_COMPLETION} DESTINATION share/bash-completion/completions
  RENAME kiv-installer COMPONENT station)
install(FILES ${KIV_PACKAGE_DOCS}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/copyright
  DESTINATION share/doc/kiv-installer COMPONENT station)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
  RENAME kiv-installer COMPONENT station)
# The status timer's units are the Ansible role's, which writes them on hosts that get the bare
# binary: one source, the package's service naming the path the package installs.
set(KIV_ROLE_DIR ${CMAKE_SOURCE_DIR}/deploy/ansible/roles/kiv_station)
set(KIV_TEXTFILE_SERVICE ${KIV_ROLE_DIR}/templates/kiv-installer-textfile.service.j2)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${KIV_TEXTFILE_SERVICE})
file(READ ${KIV_TEXTFILE_SERVICE} unit)
string(REPLACE "{{ kiv_installer_path }}" "/usr/bin/kiv-installer" unit "${unit}")
if(unit MATCHES "{{|{%")
  message(FATAL_ERROR "${KIV_TEXTFILE_SERVICE}: a template expression the package cannot fill")
endif()
file(WRITE ${CMAKE_BINARY_DIR}/package-units/kiv-installer-textfile.service "${unit}")
install(FILES ${CMAKE_BINARY_DIR}/package-units/kiv-installer-textfile.service
  ${KIV_ROLE_DIR}/files/kiv-installer-textfile.timer
  DESTINATION lib/systemd/system COMPONENT station)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kiv-installer)
set(CPACK_PACKAGE_VERSION ${KIV_VERSION})
set(CPACK_PACKAGE_CONTACT "${KIV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installs and runs a KIV monitoring station")
# CPack puts the summary on the first line itself; the long text follows, lines of at most 80.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "kiv-installer installs, updates, starts, stops and removes a KIV monitoring
station: the cooperating containers of Redis, the API behind nginx, the test
agents, the tunnel client and the optional synthetics services, on the host's
Docker or Podman engine. Its kiv-installer-textfile timer, off until enabled,
keeps the station's state in the node exporter's textfile directory.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};kiv-installer;station;/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/release)
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE KIV_DEB_ARCH
  OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${KIV_DEB_ARCH})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(KIV_RELEASE_DEB ${CMAKE_BINARY_DIR}/release/kiv-installer_${KIV_VERSION}_${KIV_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
add_custom_target(kiv-deb
  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
  COMMENT "Packaging the release binary")
add_dependencies(kiv-deb kiv-installer-release kiv-package-docs kiv-docs)
