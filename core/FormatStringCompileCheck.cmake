# Run by CTest: builds one target of a configured tree and checks how its
# compilation ends. Arguments (-D): BUILD_DIR, TARGET, SOURCE (the file the
# target compiles) and EXPECT, which is either
#   compiles       the target must build;
#   format-errors  the build must fail, every error the compiler reports must be
#                  a printf format diagnostic, and every line of SOURCE marked
#                  "format-checked" must be among the lines it points at.
foreach(argument BUILD_DIR TARGET SOURCE EXPECT)
  if(NOT DEFINED ${argument})
    message(FATAL_ERROR "${argument} not given")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)

if(EXPECT STREQUAL "compiles")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET} must compile, but its build failed:\n${output}")
  endif()
  return()
elseif(NOT EXPECT STREQUAL "format-errors")
  message(FATAL_ERROR "unknown EXPECT '${EXPECT}'")
endif()

if(result EQUAL 0)
  message(FATAL_ERROR "${TARGET} compiled, but its mismatched printf-style calls must fail the build:\n${output}")
endif()

# A semicolon in a diagnostic would split the list of error lines.
string(REPLACE ";" "," listable "${output}")
string(REGEX MATCHALL "[^\n]*error:[^\n]*" errors "${listable}")
if(NOT errors)
  message(FATAL_ERROR "${TARGET} failed without a compiler error:\n${output}")
endif()
foreach(error IN LISTS errors)
  # g++ names the warning -Werror=format=, clang++ -Wformat or one of its
  # subgroups; clang++ refuses a class object for a conversion under -Wnon-pod-varargs.
  if(NOT error MATCHES "\\[-Werror=format|-Wformat[-a-z]*\\]|\\[-Wnon-pod-varargs\\]")
    message(FATAL_ERROR "${TARGET} failed on something other than the format check: ${error}\n${output}")
  endif()
endforeach()

get_filename_component(source_name ${SOURCE} NAME)
file(STRINGS ${SOURCE} lines)
set(number 0)
set(checked 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "// format-checked$")
    math(EXPR checked "${checked} + 1")
    if(NOT output MATCHES "${source_name}:${number}:")
      message(FATAL_ERROR "line ${number} of ${source_name} compiled without a format diagnostic:\n${line}\n${output}")
    endif()
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no line of ${SOURCE} is marked format-checked")
endif()
message(STATUS "${TARGET}: ${checked} mismatched calls refused by the format check")
