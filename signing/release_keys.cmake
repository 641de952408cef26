# The configure-time check of release keys with the launcher's own rule: signing/key_rule.cpp,
# built on its own (it needs nothing but the standard library and the header text/text.h) and run
# by CMake.

# brannix_release_key_problem(<var> <keys>): sets <var> to the reason why the launcher would
# refuse the key list <keys> (one line), or to the empty string when it takes it. The check is
# built once in a configure run, for the target, and run through CMAKE_CROSSCOMPILING_EMULATOR in
# a cross build; a cross build without one cannot run it, and the keys are left unchecked (the
# launcher refuses a bad list when it reads it).
function(brannix_release_key_problem var keys)
  set(${var} "" PARENT_SCOPE)
  if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
    message(WARNING "release keys are not checked in a cross build without an emulator")
    return()
  endif()
  get_property(checker GLOBAL PROPERTY BRANNIX_RELEASE_KEY_CHECKER)
  if(NOT checker)
    set(here "${CMAKE_CURRENT_FUNCTION_LIST_DIR}")
    set(checker
        "${CMAKE_BINARY_DIR}/CMakeFiles/brannix-check-release-keys${CMAKE_EXECUTABLE_SUFFIX}")
    try_compile(built
                SOURCES "${here}/check_release_keys.cpp" "${here}/key_rule.cpp"
                NO_CACHE
                CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${here}/.."
                CXX_STANDARD 20 CXX_STANDARD_REQUIRED ON CXX_EXTENSIONS OFF
                OUTPUT_VARIABLE log
                COPY_FILE "${checker}")
    if(NOT built)
      message(FATAL_ERROR "cannot build the release key check:\n${log}")
    endif()
    set_property(GLOBAL PROPERTY BRANNIX_RELEASE_KEY_CHECKER "${checker}")
    # A change of the rule checks the keys again.
    set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 "${here}/check_release_keys.cpp" "${here}/key_rule.cpp" "${here}/key_rule.h"
                 "${here}/../text/text.h")
  endif()
  execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} "${checker}" "${keys}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE problem ERROR_VARIABLE problem)
  string(STRIP "${problem}" problem)
  if(status EQUAL 1)
    set(${var} "${problem}" PARENT_SCOPE)
  elseif(NOT status EQUAL 0)
    message(FATAL_ERROR "the release key check failed (${status}): ${problem}")
  endif()
endfunction()
