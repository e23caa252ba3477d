# BoringSSL from Debian's android-libboringssl-dev. It is found by its fixed
# paths, never through find_package(OpenSSL): OpenSSL's own headers may be
# installed too and must not be mixed in.
set(QUORV_BORINGSSL_INCLUDE_DIR /usr/include/android CACHE PATH "BoringSSL headers")
set(QUORV_BORINGSSL_CRYPTO_LIBRARY /usr/lib/x86_64-linux-gnu/android/libcrypto.so CACHE FILEPATH "BoringSSL libcrypto")

if(NOT EXISTS ${QUORV_BORINGSSL_INCLUDE_DIR}/openssl/evp.h OR NOT EXISTS ${QUORV_BORINGSSL_CRYPTO_LIBRARY})
  message(FATAL_ERROR "BoringSSL not found (${QUORV_BORINGSSL_INCLUDE_DIR}, ${QUORV_BORINGSSL_CRYPTO_LIBRARY}): "
                      "install Debian's android-libboringssl-dev")
endif()

if(NOT TARGET BoringSSL::crypto)
  add_library(BoringSSL::crypto SHARED IMPORTED GLOBAL)
  set_target_properties(BoringSSL::crypto PROPERTIES
    IMPORTED_LOCATION ${QUORV_BORINGSSL_CRYPTO_LIBRARY}
    IMPORTED_NO_SONAME FALSE
    INTERFACE_INCLUDE_DIRECTORIES ${QUORV_BORINGSSL_INCLUDE_DIR})
  # The library lives outside the loader's search path: everything that links it
  # carries its folder as an absolute run path, so a copy of the daemon placed in
  # any directory still finds it.
  get_filename_component(_quorv_boringssl_dir ${QUORV_BORINGSSL_CRYPTO_LIBRARY} DIRECTORY)
  set_property(TARGET BoringSSL::crypto PROPERTY INTERFACE_LINK_OPTIONS "LINKER:-rpath,${_quorv_boringssl_dir}")
endif()
