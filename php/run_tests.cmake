# Runs the .phpt tests of the extension with PHP's run-tests.php.
#
# Called by ctest with PHP, RUN_TESTS, EXTENSION, TESTS_SOURCE, TESTS_DIR,
# LIBRARY_DIR, TEST_SERVER, TEST_PKI and CVSSL_HEADER (the library's header,
# which a test compares the extension's enums with).
# run-tests writes its scratch files beside each .phpt, so the tests are
# copied into the build folder and run there. The run fails when any test
# fails, errs or leaks, when nothing ran, or when the extension does not load.
# PHP runs without its ini files (-n), so that an installed copy of the
# extension cannot be loaded beside the one under test.
# The extension under test is loaded on PHP's command line for every script
# of every test (skip probe, test and clean-up): its name "First Module" is
# no file name, so the tests cannot ask for it by --EXTENSIONS--. A test
# whose probe finds it missing skips, which here counts as a failure.

set(ENV{NO_INTERACTION} 1)
set(ENV{REPORT_EXIT_STATUS} 1)
set(ENV{TEST_PHP_EXECUTABLE} ${PHP})
if(DEFINED ENV{LD_LIBRARY_PATH} AND NOT "$ENV{LD_LIBRARY_PATH}" STREQUAL "")
  set(ENV{LD_LIBRARY_PATH} "${LIBRARY_DIR}:$ENV{LD_LIBRARY_PATH}")
else()
  set(ENV{LD_LIBRARY_PATH} "${LIBRARY_DIR}")
endif()
set(ENV{CV_TEST_SERVER} "${TEST_SERVER}")
set(ENV{CV_TEST_PKI} "${TEST_PKI}")
set(ENV{CV_CVSSL_HEADER} "${CVSSL_HEADER}")

if(NOT EXISTS ${EXTENSION})
  message(FATAL_ERROR "php_tests: ${EXTENSION} is missing; build the php_ext target first")
endif()
execute_process(
  COMMAND ${PHP} -n -d extension=${EXTENSION} -r "exit(extension_loaded('First Module') ? 0 : 1);"
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "php_tests: PHP does not load ${EXTENSION}:\n${out}")
endif()

file(REMOVE_RECURSE ${TESTS_DIR})
file(COPY ${TESTS_SOURCE}/ DESTINATION ${TESTS_DIR})
# run-tests.php writes files of its own beside itself: a copy in the build
# folder, so that a user who cannot write PHP's build folder runs it too.
set(runner_dir ${TESTS_DIR}-runner)
file(REMOVE_RECURSE ${runner_dir})
file(COPY ${RUN_TESTS} DESTINATION ${runner_dir})
get_filename_component(runner_name ${RUN_TESTS} NAME)

execute_process(
  COMMAND ${PHP} ${runner_dir}/${runner_name} -q --no-color --show-diff -j2
          -p ${PHP} -n -d extension=${EXTENSION}
          ${TESTS_DIR}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "php_tests: run-tests.php reported failures (exit ${rc})")
endif()
if(out MATCHES "First Module is not loaded")
  message(FATAL_ERROR "php_tests: tests skipped because the extension was not loaded")
endif()
if(out MATCHES "No tests were run" OR NOT out MATCHES "Tests passed *: *[1-9]")
  message(FATAL_ERROR "php_tests: no test passed")
endif()
