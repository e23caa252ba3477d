# Warnings for the project's own code only: third-party headers come in as
# system includes and are not held to them.
function(quorv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Object library for one subsystem; its sources are every .cpp of the folder
# except the tests beside them.
function(quorv_subsystem name)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}>)
  target_link_libraries(${name} PUBLIC fmt::fmt Threads::Threads ${ARGN})
  quorv_warnings(${name})
endfunction()
