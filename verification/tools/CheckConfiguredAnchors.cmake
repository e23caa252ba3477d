# cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch build dir> -P CheckConfiguredAnchors.cmake
#
# Configures the project (tests and benchmarks off, nothing built) with the velmor-alt-*
# anchors passed as cache variables, and checks that the verifier's generated anchors are
# those files; then that a missing file, and a file without the expected PEM block, fail
# the configuration with a message naming the variable; last, that the configuration
# warns exactly when an anchor is a TEST-ONLY key, naming each such anchor.

set(keys ${SOURCE_DIR}/testdata/keys)
file(REMOVE_RECURSE ${WORK_DIR})

function(configure expect_success out_var)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
      -DQUORV_BUILD_TESTS=OFF -DQUORV_BUILD_BENCHMARKS=OFF ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(expect_success AND NOT result EQUAL 0)
    message(FATAL_ERROR "configure failed:\n${output}")
  elseif(NOT expect_success AND result EQUAL 0)
    message(FATAL_ERROR "configure succeeded but should have failed (${ARGN})")
  endif()
  # CMake wraps long messages: compare them as one line.
  string(REGEX REPLACE "[ \n]+" " " output "${output}")
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

# The second line of a PEM file: a line of Base64 that only this key or certificate has.
function(pem_line file out_var)
  file(STRINGS ${file} lines)
  list(GET lines 1 line)
  set(${out_var} "${line}" PARENT_SCOPE)
endfunction()

configure(TRUE output
  -DVELMOR_PUBKEY_PEM=${keys}/velmor-alt-pubkey.pem
  -DVELMOR_BUILTIN_CERTIFICATE_PEM=${keys}/velmor-alt-builtin-certificate.pem
  -DVELMOR_OBSOLETE_CERTIFICATE_PEM=${keys}/velmor-alt-obsolete-certificate.pem)
file(READ ${WORK_DIR}/verification/configured/VelmorTrustAnchors.cpp generated)
foreach(name pubkey builtin-certificate obsolete-certificate)
  pem_line(${keys}/velmor-alt-${name}.pem alt_line)
  pem_line(${keys}/velmor-test-${name}.pem test_line)
  string(FIND "${generated}" "\"${alt_line}\\n\"" alt_at)
  string(FIND "${generated}" "${test_line}" test_at)
  if(alt_at EQUAL -1 OR NOT test_at EQUAL -1)
    message(FATAL_ERROR "the generated anchors do not hold velmor-alt-${name}.pem alone:\n${generated}")
  endif()
endforeach()

configure(FALSE output -DVELMOR_PUBKEY_PEM=${WORK_DIR}/no-such-key.pem)
if(NOT output MATCHES "VELMOR_PUBKEY_PEM: the PEM file '[^']*/no-such-key.pem' does not exist")
  message(FATAL_ERROR "no clear message for a missing anchor file:\n${output}")
endif()

configure(FALSE output
  -DVELMOR_PUBKEY_PEM=${keys}/velmor-alt-pubkey.pem
  -DVELMOR_BUILTIN_CERTIFICATE_PEM=${keys}/velmor-alt-pubkey.pem)
if(NOT output MATCHES "VELMOR_BUILTIN_CERTIFICATE_PEM: '[^']*velmor-alt-pubkey.pem' holds no PEM block labelled 'CERTIFICATE'")
  message(FATAL_ERROR "no clear message for an anchor file without a certificate:\n${output}")
endif()

configure(FALSE output
  -DVELMOR_BUILTIN_CERTIFICATE_PEM=${keys}/velmor-alt-builtin-certificate.pem
  -DVELMOR_PUBKEY_PEM=${keys}/velmor-alt-pubkey.key)
if(NOT output MATCHES "VELMOR_PUBKEY_PEM: '[^']*velmor-alt-pubkey.key' holds no PEM block labelled 'PUBLIC KEY'")
  message(FATAL_ERROR "no clear message for a private key given as the public key:\n${output}")
endif()

# Keys of no test: PEM blocks that only the configuration reads (nothing is built).
set(other_keys ${WORK_DIR}-other-keys)
file(REMOVE_RECURSE ${other_keys})
foreach(name pubkey builtin-certificate obsolete-certificate)
  if(name STREQUAL "pubkey")
    set(label "PUBLIC KEY")
  else()
    set(label "CERTIFICATE")
  endif()
  file(WRITE ${other_keys}/${name}.pem "-----BEGIN ${label}-----\nb3RoZXIgJHtuYW1lfQ==\n-----END ${label}-----\n")
endforeach()
file(COPY_FILE ${keys}/velmor-test-pubkey.pem ${other_keys}/renamed-test-key.pem)

# Configures afresh with the anchors given (none: the defaults) and checks that the
# warning names exactly the anchors in `named` ("VARIABLE=file" each; empty: no warning).
function(expect_test_only_warning named)
  file(REMOVE_RECURSE ${WORK_DIR})
  configure(TRUE output ${ARGN})
  string(FIND "${output}" "This build trusts TEST-ONLY keys" warned)
  if(NOT named)
    if(NOT warned EQUAL -1)
      message(FATAL_ERROR "a warning of TEST-ONLY keys for keys of no test (${ARGN}):\n${output}")
    endif()
    return()
  endif()
  if(warned EQUAL -1 OR NOT output MATCHES "-DVELMOR_PUBKEY_PEM=/path/to/pubkey.pem")
    message(FATAL_ERROR "no warning of TEST-ONLY keys with the production configure line (${ARGN}):\n${output}")
  endif()
  foreach(variable VELMOR_PUBKEY_PEM VELMOR_BUILTIN_CERTIFICATE_PEM VELMOR_OBSOLETE_CERTIFICATE_PEM)
    set(expected "")
    foreach(anchor IN LISTS named)
      if(anchor MATCHES "^${variable}=(.*)$")
        set(expected "${variable} = ${CMAKE_MATCH_1}")
      endif()
    endforeach()
    string(FIND "${output}" "${variable} = " at)
    string(FIND "${output}" "${expected}" expected_at)
    if((expected AND expected_at EQUAL -1) OR (NOT expected AND NOT at EQUAL -1))
      message(FATAL_ERROR "the warning should name ${named} (${ARGN}):\n${output}")
    endif()
  endforeach()
endfunction()

set(test_anchors
  VELMOR_PUBKEY_PEM=${keys}/velmor-test-pubkey.pem
  VELMOR_BUILTIN_CERTIFICATE_PEM=${keys}/velmor-test-builtin-certificate.pem
  VELMOR_OBSOLETE_CERTIFICATE_PEM=${keys}/velmor-test-obsolete-certificate.pem)
set(alt_anchors
  VELMOR_PUBKEY_PEM=${keys}/velmor-alt-pubkey.pem
  VELMOR_BUILTIN_CERTIFICATE_PEM=${keys}/velmor-alt-builtin-certificate.pem
  VELMOR_OBSOLETE_CERTIFICATE_PEM=${keys}/velmor-alt-obsolete-certificate.pem)
set(other_certificates
  -DVELMOR_BUILTIN_CERTIFICATE_PEM=${other_keys}/builtin-certificate.pem
  -DVELMOR_OBSOLETE_CERTIFICATE_PEM=${other_keys}/obsolete-certificate.pem)
expect_test_only_warning("${test_anchors}")
list(TRANSFORM alt_anchors PREPEND "-D" OUTPUT_VARIABLE alt_definitions)
expect_test_only_warning("${alt_anchors}" ${alt_definitions})
expect_test_only_warning("VELMOR_PUBKEY_PEM=${other_keys}/renamed-test-key.pem"
  -DVELMOR_PUBKEY_PEM=${other_keys}/renamed-test-key.pem ${other_certificates})
expect_test_only_warning("" -DVELMOR_PUBKEY_PEM=${other_keys}/pubkey.pem ${other_certificates})

file(REMOVE_RECURSE ${WORK_DIR} ${other_keys})
message(STATUS "configure-time trust anchors: ok")
