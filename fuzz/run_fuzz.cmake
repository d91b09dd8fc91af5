# Runs one fuzz target for a bounded time, for ctest.
#
# Called with FUZZER (the program), SEEDS (the committed seed corpus), CORPUS
# (its working copy in the build folder), ARTIFACTS (where a crashing input is
# saved) and SECONDS. The seeds are copied into the working corpus first, so
# the run starts from them and from whatever earlier runs added. The test
# fails when the fuzzer reports a crash, a leak, a broken invariant or a
# timeout, that is when it exits with anything but 0.

foreach(var FUZZER SEEDS CORPUS ARTIFACTS SECONDS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzz.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT IS_DIRECTORY ${SEEDS})
  message(FATAL_ERROR "run_fuzz.cmake: no seed corpus in ${SEEDS}")
endif()

file(MAKE_DIRECTORY ${CORPUS} ${ARTIFACTS})
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${CORPUS})

execute_process(
  COMMAND ${FUZZER} ${CORPUS}
          -max_total_time=${SECONDS}
          -timeout=25
          -print_final_stats=1
          -artifact_prefix=${ARTIFACTS}/
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB found ${ARTIFACTS}/*)
  message(FATAL_ERROR "${FUZZER} failed (exit ${rc}); input kept in: ${found}")
endif()
