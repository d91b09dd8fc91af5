# Debian packages, made by `cpack -G DEB` in a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr:
#
#   libcvssl3     the shared library, named after its SONAME as Debian's
#                 policy asks: libcvssl.so.MAJOR.MINOR.PATCH and its SONAME
#                 link libcvssl.so.MAJOR; an ldconfig trigger refreshes the
#                 loader's cache. The PHP extension loads the bare
#                 libcvssl.so where there is one and libcvssl.so.MAJOR
#                 otherwise. Replaces the package libcvssl of 3.0.
#   libcvssl-dev  the bare libcvssl.so, the public headers, cvssl.pc and
#                 the CMake package
#   php-cvssl     the PHP extension libcvphp.so for the PHP it was built
#                 with, and mods-available/cvssl.ini, enabled by phpenmod
#
# Every package carries the project version; CV_PACKAGE_RELEASE is the
# Debian revision after it (3.2.0-1). The library's dependencies (libssl3 on
# Debian 12, libssl3t64 on 13, ...) come from dpkg-shlibdeps; the extension
# depends on the PHP API it was built against (php-config --phpapi).
#
# The install rules below belong to the packages' components only
# (EXCLUDE_FROM_ALL): a plain `cmake --install` installs what the rules of
# the top-level CMakeLists.txt name, and never writes into PHP's folders.

set(CV_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages (VERSION-RELEASE)")
set(CV_PACKAGE_MAINTAINER "cvssl developers <packages@cvssl.example>" CACHE STRING
    "Maintainer field of the packages (a distributor puts its own)")

set(cv_pkg_lib_dir ${CMAKE_INSTALL_LIBDIR})
set(cv_pkg_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/cvssl)

# libcvssl3: the library and its SONAME link; the bare name goes with the
# development files.
install(TARGETS cvssl
  LIBRARY DESTINATION ${cv_pkg_lib_dir}
    COMPONENT libcvssl NAMELINK_COMPONENT libcvssl-dev EXCLUDE_FROM_ALL)

# cvssl-doctor goes with the library, so that every server that runs the
# extension has it, without the development files. At the next SONAME it
# moves to a package of its own (libcvssl4 must not hold the same path).
install(TARGETS cvssl_doctor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT libcvssl EXCLUDE_FROM_ALL)
# Its manual page, compressed as the changelog below.
configure_file(${PROJECT_SOURCE_DIR}/tools/doctor/cvssl-doctor.1
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/cvssl-doctor.1 COPYONLY)


# libcvssl-dev: what the top-level rules install for programs that link it.
install(DIRECTORY include/cvssl DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT libcvssl-dev EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cvssl.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT libcvssl-dev EXCLUDE_FROM_ALL)
install(EXPORT cvsslTargets NAMESPACE cvssl::
  DESTINATION ${cv_pkg_cmake_dir}
  COMPONENT libcvssl-dev EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cvsslConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/cvsslConfigVersion.cmake
  DESTINATION ${cv_pkg_cmake_dir}
  COMPONENT libcvssl-dev EXCLUDE_FROM_ALL)

set(cv_pkg_components libcvssl libcvssl-dev)
set(cv_pkg_version "${PROJECT_VERSION}-${CV_PACKAGE_RELEASE}")
set(cv_pkg_library libcvssl${PROJECT_VERSION_MAJOR})
# Before 3.1 one package, libcvssl, held the library and the bare name.
set(cv_pkg_before "libcvssl (<< 3.1.0)")

# php-cvssl: the extension, in the extension folder of the PHP it was built
# with, and its ini file in that PHP's mods-available.
if(TARGET php_ext)
  execute_process(COMMAND ${CV_PHP_CONFIG} --extension-dir
                  OUTPUT_VARIABLE cv_pkg_php_ext_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CV_PHP_CONFIG} --phpapi
                  OUTPUT_VARIABLE cv_pkg_phpapi OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CV_PHP_CONFIG} --version
                  OUTPUT_VARIABLE cv_pkg_php_version OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX MATCH "^[0-9]+\\.[0-9]+" cv_pkg_php_version "${cv_pkg_php_version}")
  if(NOT cv_pkg_php_ext_dir OR NOT cv_pkg_phpapi OR NOT cv_pkg_php_version)
    message(FATAL_ERROR "packaging: ${CV_PHP_CONFIG} gave no extension folder, PHP API or version")
  endif()
  install(FILES ${CV_PHP_EXT_MODULE} DESTINATION ${cv_pkg_php_ext_dir}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT php-cvssl EXCLUDE_FROM_ALL)
  # Built by phpize, not by a target of ours: CPACK_STRIP_FILES does not
  # reach it.
  if(CMAKE_STRIP)
    install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --strip-unneeded
                    \"\$ENV{DESTDIR}${cv_pkg_php_ext_dir}/libcvphp.so\")"
      COMPONENT php-cvssl EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/cvssl.ini
    DESTINATION /etc/php/${cv_pkg_php_version}/mods-available
    COMPONENT php-cvssl EXCLUDE_FROM_ALL)
  # dpkg keeps a changed ini file on upgrades and removes it on purge.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/php-cvssl/conffiles
       CONTENT "/etc/php/${cv_pkg_php_version}/mods-available/cvssl.ini\n")
  foreach(script postinst prerm postrm)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/php-cvssl.${script}.in
                   ${CMAKE_CURRENT_BINARY_DIR}/packaging/php-cvssl/${script} @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  list(APPEND cv_pkg_components php-cvssl)
endif()

# Every package carries the copyright file and the changelog, compressed as
# Debian's policy asks (gzip -9n: no name, no time, so the same bytes each
# build). A tree whose version the changelog does not yet name gets an
# entry for it on top.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog cv_pkg_changelog_top LIMIT_COUNT 1)
set(cv_pkg_changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian)
file(READ ${PROJECT_SOURCE_DIR}/packaging/changelog cv_pkg_changelog_text)
if(NOT cv_pkg_changelog_top MATCHES "^cvssl \\(${cv_pkg_version}\\) ")
  string(TIMESTAMP cv_pkg_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(cv_pkg_changelog_text "cvssl (${cv_pkg_version}) stable; urgency=medium

  * Built from a source tree of version ${PROJECT_VERSION}.

 -- ${CV_PACKAGE_MAINTAINER}  ${cv_pkg_date}

${cv_pkg_changelog_text}")
endif()
file(WRITE ${cv_pkg_changelog} "${cv_pkg_changelog_text}")
find_program(CV_GZIP gzip REQUIRED)
execute_process(COMMAND ${CV_GZIP} -9nf ${cv_pkg_changelog}
                        ${CMAKE_CURRENT_BINARY_DIR}/packaging/cvssl-doctor.1
                RESULT_VARIABLE cv_pkg_gzip_failed)
if(cv_pkg_gzip_failed)
  message(FATAL_ERROR "packaging: gzip could not compress the changelog and the manual page")
endif()
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/cvssl-doctor.1.gz
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
  COMPONENT libcvssl EXCLUDE_FROM_ALL)
foreach(component IN LISTS cv_pkg_components)
  if(component STREQUAL "libcvssl")
    set(cv_pkg_doc_name ${cv_pkg_library})
  else()
    set(cv_pkg_doc_name ${component})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${cv_pkg_changelog}.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${cv_pkg_doc_name}
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
# The library's trigger: ldconfig runs once at the end of the dpkg run.
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/packaging/libcvssl/triggers
     CONTENT "activate-noawait ldconfig\n")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cvssl)
set(CPACK_PACKAGE_VENDOR "cvssl")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "one request to a transaction server over mutual TLS")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# The ini file's destination is absolute: install under DESTDIR.
set(CPACK_SET_DESTDIR ON)
set(CPACK_COMPONENTS_ALL ${cv_pkg_components})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CV_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Without dpkg-shlibdeps cpack would only warn and make a library package
# that depends on nothing: refuse to package instead.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/require_shlibdeps.cmake)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Binaries go out stripped, and the library says in a shlibs file what a
# program built against it must depend on.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIBCVSSL_PACKAGE_NAME ${cv_pkg_library})
set(CPACK_DEBIAN_LIBCVSSL_PACKAGE_BREAKS "${cv_pkg_before}")
set(CPACK_DEBIAN_LIBCVSSL_PACKAGE_REPLACES "${cv_pkg_before}")
set(CPACK_DEBIAN_LIBCVSSL_DESCRIPTION
    "TLS transaction client with client certificates (library)\n\
libcvssl sends one request to a transaction server over mutual TLS and\n\
returns its reply; it also offers pseudo-random generators. The package\n\
holds the shared library, which the PHP extension loads at run time, and\n\
cvssl-doctor, which says why a transaction would fail without sending one.")
set(CPACK_DEBIAN_LIBCVSSL_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/libcvssl/triggers)

set(CPACK_DEBIAN_LIBCVSSL-DEV_PACKAGE_NAME libcvssl-dev)
set(CPACK_DEBIAN_LIBCVSSL-DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_LIBCVSSL-DEV_PACKAGE_DEPENDS "${cv_pkg_library} (= ${cv_pkg_version})")
set(CPACK_DEBIAN_LIBCVSSL-DEV_PACKAGE_BREAKS "${cv_pkg_before}")
set(CPACK_DEBIAN_LIBCVSSL-DEV_PACKAGE_REPLACES "${cv_pkg_before}")
set(CPACK_DEBIAN_LIBCVSSL-DEV_DESCRIPTION
    "TLS transaction client with client certificates (development files)\n\
The bare libcvssl.so to link with, the public C and C++ headers of\n\
libcvssl, its pkg-config file cvssl.pc and its CMake package\n\
(find_package(cvssl) gives cvssl::cvssl).")

set(CPACK_DEBIAN_PHP-CVSSL_PACKAGE_NAME php-cvssl)
set(CPACK_DEBIAN_PHP-CVSSL_PACKAGE_SECTION php)
set(CPACK_DEBIAN_PHP-CVSSL_PACKAGE_DEPENDS
    "${cv_pkg_library} (= ${cv_pkg_version}), php-common, phpapi-${cv_pkg_phpapi}")
set(CPACK_DEBIAN_PHP-CVSSL_DESCRIPTION
    "TLS transaction client with client certificates (PHP ${cv_pkg_php_version} extension)\n\
The PHP module First Module: send_stg() and the classes of the namespace\n\
Cvssl. It is enabled for every PHP SAPI when installed.")
set(CPACK_DEBIAN_PHP-CVSSL_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/php-cvssl/conffiles
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/php-cvssl/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/php-cvssl/prerm
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/php-cvssl/postrm)

# Packages for /usr only: a tree configured for /usr/local would describe
# paths (libdir, cvssl.pc) that the packages do not hold.
set(CV_PACKAGE_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack_project_config.cmake)
file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE} CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT "@CMAKE_INSTALL_PREFIX@" STREQUAL "/usr")
  message(FATAL_ERROR "Debian packages are made from a tree configured with "
                      "-DCMAKE_INSTALL_PREFIX=/usr (this one has @CMAKE_INSTALL_PREFIX@)")
endif()
]] @ONLY)

include(CPack)
