# Builds libcvphp.so with phpize, ./configure and make in BUILD_DIR.
#
# Called by the php_ext target with SOURCES (the files the phpize build
# reads, separated by "|"), BUILD_DIR, CVSSL_DIR (the prefix of
# include/cvssl), VERSION (the module's), PHPIZE, PHP_CONFIG and MAKE. The
# sources are copied into BUILD_DIR first; phpize and configure run again
# only when config.m4 has changed, the version is another, or the folder has
# never been configured.

# Run by a parent make, the nested one must not try to join its job server.
unset(ENV{MAKEFLAGS})
unset(ENV{MAKELEVEL})
unset(ENV{MFLAGS})

function(run_step log)
  execute_process(COMMAND ${ARGN}
                  WORKING_DIRECTORY ${BUILD_DIR}
                  RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  file(WRITE ${BUILD_DIR}/${log}.log "${out}")
  if(NOT rc EQUAL 0)
    message("${out}")
    message(FATAL_ERROR "libcvphp: '${ARGN}' failed (${rc}); see ${BUILD_DIR}/${log}.log")
  endif()
endfunction()

string(REPLACE "|" ";" SOURCES "${SOURCES}")
file(MAKE_DIRECTORY ${BUILD_DIR})

set(reconfigure FALSE)
if(NOT EXISTS ${BUILD_DIR}/Makefile)
  set(reconfigure TRUE)
endif()
# configure writes the version into config.h; the version it was given last
# is kept beside it.
set(version_file ${BUILD_DIR}/.module-version)
if(EXISTS ${version_file})
  file(READ ${version_file} configured_version)
else()
  set(configured_version "")
endif()
if(NOT configured_version STREQUAL VERSION)
  set(reconfigure TRUE)
endif()
foreach(src IN LISTS SOURCES)
  get_filename_component(name ${src} NAME)
  if(name STREQUAL "config.m4")
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${src} ${BUILD_DIR}/${name}
                    RESULT_VARIABLE differs OUTPUT_QUIET ERROR_QUIET)
    if(NOT differs EQUAL 0)
      set(reconfigure TRUE)
    endif()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${BUILD_DIR}/${name})
endforeach()

if(reconfigure)
  if(EXISTS ${BUILD_DIR}/Makefile)
    run_step(phpize-clean ${PHPIZE} --clean)
  endif()
  run_step(phpize ${PHPIZE})
  run_step(configure ./configure --enable-libcvphp --with-cvssl-dir=${CVSSL_DIR}
           --with-cvssl-version=${VERSION} --with-php-config=${PHP_CONFIG})
  file(WRITE ${version_file} "${VERSION}")
endif()
run_step(make ${MAKE})

# make leaves the module alone when nothing needed rebuilding; the build
# system compares times, so mark it as up to date.
file(TOUCH ${BUILD_DIR}/modules/libcvphp.so)
