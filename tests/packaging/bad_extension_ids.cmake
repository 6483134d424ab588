# cmake -DSOURCE_DIR=… -DWORK_DIR=… -DTOOLCHAIN=… -P bad_extension_ids.cmake
# A malformed ID in the cache lists stops the configure step with a message naming the value.
set(cases
  "TARNWICK_CHROME_EXTENSION_IDS|ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP|ABCDEFGHIJKLMNOPABCDEFGHIJKLMNOP"
  "TARNWICK_CHROME_EXTENSION_IDS|ljdhjjgofighkmlgenjgfibidmnpbjio,abcdefghijklmnopabcdefghijklmno|abcdefghijklmnopabcdefghijklmno"
  "TARNWICK_FIREFOX_EXTENSION_IDS|tarnwick-test@tarnwick.example,tarn wick@example.com|tarn wick@example.com"
  "TARNWICK_FIREFOX_EXTENSION_IDS|{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b}|{0c7b5a2e-93f1-4d6a-b8e2-5f41c9d0a7b}")
set(failures "")
set(index 0)
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 variable)
  list(GET fields 1 value)
  list(GET fields 2 named)
  # Commas stand for the list separator in the table above.
  string(REPLACE "," ";" value "${value}")
  math(EXPR index "${index} + 1")
  set(build "${WORK_DIR}/case${index}")
  file(REMOVE_RECURSE "${build}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build}" -G Ninja
      "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}" -DCMAKE_BUILD_TYPE=MinSizeRel -DTARNWICK_TESTS=OFF
      "-D${variable}=${value}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  string(REPLACE "\n" " " flat "${out}")
  string(REGEX REPLACE " +" " " flat "${flat}")
  string(FIND "${flat}" "${variable}: \"${named}\" is not a" at)
  if(status EQUAL 0)
    string(APPEND failures "\n  ${variable}=${value}: the configure step succeeded")
  elseif(at EQUAL -1)
    string(APPEND failures "\n  ${variable}=${value}: no message naming \"${named}\":\n${out}")
  endif()
  file(REMOVE_RECURSE "${build}")
endforeach()
if(failures)
  message(FATAL_ERROR "malformed IDs not refused as they should be:${failures}")
endif()
