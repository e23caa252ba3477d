# velmor_trust_anchors(<output.cpp> PUBKEY <file> BUILTIN_CERTIFICATE <file> OBSOLETE_CERTIFICATE <file>)
#
# Writes the C++ source that defines the verifier's three built-in trust anchors from
# three PEM files: a PUBLIC KEY (VelmorVerifier::QUORV_PUBKEY_PEM) and two CERTIFICATEs
# (VelmorVerifier::QUORV_BUILTIN_CERTIFICATE, QUORV_OBSOLETE_CERTIFICATE). Each text is
# the first PEM block of its label in the file, one line break after each line. Fails
# the configuration when a file is missing or holds no such block. The source is
# rewritten only when its text changes, and the configuration reruns when a file does.

function(_velmor_pem_literal out_var what file label)
  if(NOT file)
    message(FATAL_ERROR "${what}: no PEM file given")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "${what}: the PEM file '${file}' does not exist")
  endif()
  file(READ "${file}" text)
  string(REPLACE "\r" "" text "${text}")
  set(begin_line "-----BEGIN ${label}-----")
  set(end_line "-----END ${label}-----")
  string(FIND "${text}" "${begin_line}\n" begin)
  if(begin EQUAL -1)
    message(FATAL_ERROR "${what}: '${file}' holds no PEM block labelled '${label}' (expected a line '${begin_line}')")
  endif()
  string(SUBSTRING "${text}" ${begin} -1 text)
  string(FIND "${text}" "\n${end_line}" end)
  if(end EQUAL -1)
    message(FATAL_ERROR "${what}: the '${label}' PEM block in '${file}' has no line '${end_line}'")
  endif()
  string(LENGTH "${begin_line}\n" begin_length)
  math(EXPR body_length "${end} + 1 - ${begin_length}")
  string(SUBSTRING "${text}" ${begin_length} ${body_length} body)
  # Base64 lines only: also keeps the C string literals below free of anything to escape.
  if(body STREQUAL "" OR NOT body MATCHES "^[A-Za-z0-9+/=\n]+$")
    message(FATAL_ERROR "${what}: the '${label}' PEM block in '${file}' is not Base64 text")
  endif()
  string(REGEX REPLACE "\n$" "" body "${body}")
  string(REPLACE "\n" "\\n\"\n    \"" body "${body}")
  set(${out_var} "    \"${begin_line}\\n\"\n    \"${body}\\n\"\n    \"${end_line}\\n\"" PARENT_SCOPE)
  if(NOT CMAKE_SCRIPT_MODE_FILE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
  endif()
endfunction()

function(velmor_trust_anchors output)
  cmake_parse_arguments(ARG "" "PUBKEY;BUILTIN_CERTIFICATE;OBSOLETE_CERTIFICATE" "" ${ARGN})
  _velmor_pem_literal(pubkey VELMOR_PUBKEY_PEM "${ARG_PUBKEY}" "PUBLIC KEY")
  _velmor_pem_literal(builtin VELMOR_BUILTIN_CERTIFICATE_PEM "${ARG_BUILTIN_CERTIFICATE}" "CERTIFICATE")
  _velmor_pem_literal(obsolete VELMOR_OBSOLETE_CERTIFICATE_PEM "${ARG_OBSOLETE_CERTIFICATE}" "CERTIFICATE")
  file(CONFIGURE OUTPUT "${output}" CONTENT [=[
// Generated when the project is configured, from the trust-anchor PEM files:
//   @ARG_PUBKEY@
//   @ARG_BUILTIN_CERTIFICATE@
//   @ARG_OBSOLETE_CERTIFICATE@
// Do not edit: configure with other files instead.
#include "verification/VelmorSignatureCheck.h"

const char* const VelmorVerifier::QUORV_PUBKEY_PEM =
@pubkey@;

const char* const VelmorVerifier::QUORV_BUILTIN_CERTIFICATE =
@builtin@;

const char* const QUORV_OBSOLETE_CERTIFICATE =
@obsolete@;
]=] @ONLY)
endfunction()

# velmor_test_only_anchors(<out_var> <keys dir> PUBKEY <file> BUILTIN_CERTIFICATE <file> OBSOLETE_CERTIFICATE <file>)
#
# Sets <out_var> to a list of "<variable> = <file>", one for each anchor whose PEM block
# is that of a key in <keys dir>: keys whose private halves are published there, so
# that anybody can sign what a verifier trusting them accepts. Files are compared by
# their blocks, so a copy of a test key under another name or path is one too.
function(velmor_test_only_anchors out_var keys_dir)
  cmake_parse_arguments(ARG "" "PUBKEY;BUILTIN_CERTIFICATE;OBSOLETE_CERTIFICATE" "" ${ARGN})
  file(GLOB test_files "${keys_dir}/*.pem")
  set(found "")
  foreach(anchor IN ITEMS "PUBKEY;VELMOR_PUBKEY_PEM;PUBLIC KEY"
                          "BUILTIN_CERTIFICATE;VELMOR_BUILTIN_CERTIFICATE_PEM;CERTIFICATE"
                          "OBSOLETE_CERTIFICATE;VELMOR_OBSOLETE_CERTIFICATE_PEM;CERTIFICATE")
    list(GET anchor 0 argument)
    list(GET anchor 1 variable)
    list(GET anchor 2 label)
    set(file "${ARG_${argument}}")
    _velmor_pem_literal(configured ${variable} "${file}" "${label}")
    foreach(test_file IN LISTS test_files)
      file(STRINGS "${test_file}" begin_line LIMIT_COUNT 1 REGEX "^-----BEGIN ")
      if(begin_line STREQUAL "-----BEGIN ${label}-----")
        _velmor_pem_literal(test_only ${variable} "${test_file}" "${label}")
        if(test_only STREQUAL configured)
          list(APPEND found "${variable} = ${file}")
          break()
        endif()
      endif()
    endforeach()
  endforeach()
  set(${out_var} "${found}" PARENT_SCOPE)
endfunction()
