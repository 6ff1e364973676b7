# Keys, hosts and domains are settings of the build, never literals in the source.
# A blank key switches its feature off.
#
# Two sets are generated from the same template: the shipped one from the cache variables below,
# linked into Kalvora, and the test one (KV_TEST_*), linked into Kalvora-test and every test
# executable, whose hosts are fixed loopback ports and whose CA is the one the tests make.
set(KV_SDK_API_KEY "7b19e4a2-5c70-4e9d-b3f6-21ac9d8e4b17" CACHE STRING "API key of the maker's bandwidth-sharing SDK")
set(KV_MAKER_DOMAIN "tolvik.com" CACHE STRING "The maker's web domain")
set(KV_MAKER_DOMAIN_2 "tolvik.net" CACHE STRING "The maker's second domain")
set(KV_MAKER_DOMAIN_3 "tolvik.org" CACHE STRING "The maker's third domain")
set(KV_MAKER_API_HOST "api.tolvik.com" CACHE STRING "The maker's API host")
set(KV_MAKER_CONTENT_HOST "cdn.tolvik.com" CACHE STRING "The maker's content host")
set(KV_DNS_RESOLVERS "1.1.1.1:53,9.9.9.9:53" CACHE STRING "Fallback DNS resolvers, address:port pairs separated by commas")
set(KV_SDK_SIGNING_PUBKEY "" CACHE STRING "Public key (minisign, base64 of the key file) that signs the native sharing library")
set(KV_IDENTIFIER_PREFIX "com.tolvik." CACHE STRING "Reverse-domain prefix of the application identifier")
set(KV_ANALYTICS_KEY "" CACHE STRING "Project key of the analytics service")
set(KV_ANALYTICS_INGEST_HOST "eu.i.posthog.com" CACHE STRING "Ingest host of the analytics service")
set(KV_ANALYTICS_ASSET_HOST "eu-assets.i.posthog.com" CACHE STRING "Asset host of the analytics service")
set(KV_CONFIRM_BASE_URL "https://confirm.tolvik.com" CACHE STRING "Base URL of the install-confirmation service")
set(KV_CONFIRM_REQUEST_KEY "fKtHF4vUCsMehGAkWvj7FAc9QeWJKY40" CACHE STRING "Request key of the install-confirmation service")
set(KV_UPDATE_HOST "updates.tolvik.com" CACHE STRING "The maker's update host")
set(KV_UPDATE_FALLBACK_HOST "updates.tolvik.net" CACHE STRING "The fallback update host")
set(KV_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQkRCNzU4NTNGM0Q1MEE1RgpSV1JmQ3RYelUxaTN2UmdheWtrelNvUXFFSVZHNTdLNU5mZXN0emVjTEdCREdMNDVHSG9HU2pCbQo=" CACHE STRING "First update-signature public key (minisign, base64 of the key file)")
set(KV_UPDATE_PUBKEY_2 "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNzYwRTc5MEMwRjhBRDg3MApSV1J3MklvUERIa09kdEU4amZNZnlKMUV4Sm5YNVBSdHZiR2x3QVRDTVRBUklnSXN6Nk5xV01MUgo=" CACHE STRING "Second (rotation) update-signature public key (minisign, base64 of the key file)")
set(KV_PRODUCT_SITES "kalvora=kalvora.tolvik.com" CACHE STRING "Web hosts of the maker's apps: app-id=host pairs separated by commas")
set(KV_IPC_ORIGIN "http://ipc.localhost" CACHE STRING "Local http origin of the IPC channel")
set(KV_CA_FILE "" CACHE STRING "CA bundle for TLS; blank = the system's store")
set(KV_UPDATE_TIME_DIVISOR "1")

# The test build: every host a fixed port on 127.0.0.1 (each test process has a network of its
# own, see tests/support/private_network.cpp), test keys, and the CA the tests make.
set(KV_TEST_SDK_API_KEY "5f0c7a1e-3b2d-4c9e-8a71-0d6e2b9f4c13")
set(KV_TEST_MAKER_DOMAIN "${KV_MAKER_DOMAIN}")
set(KV_TEST_MAKER_DOMAIN_2 "${KV_MAKER_DOMAIN_2}")
set(KV_TEST_MAKER_DOMAIN_3 "${KV_MAKER_DOMAIN_3}")
set(KV_TEST_MAKER_API_HOST "127.0.0.1:47802")
set(KV_TEST_MAKER_CONTENT_HOST "127.0.0.1:47803")
set(KV_TEST_DNS_RESOLVERS "127.0.0.1:47853,127.0.0.2:47853")
set(KV_TEST_SDK_SIGNING_PUBKEY "")
set(KV_TEST_IDENTIFIER_PREFIX "${KV_IDENTIFIER_PREFIX}")
set(KV_TEST_ANALYTICS_KEY "phc_u8jzPde0IgxLd6GncfBAepfJBd0Kh8oOOL8dKLzdocJ2")
set(KV_TEST_ANALYTICS_INGEST_HOST "https://127.0.0.1:47801")
set(KV_TEST_ANALYTICS_ASSET_HOST "127.0.0.1:47801")
set(KV_TEST_CONFIRM_BASE_URL "https://127.0.0.1:47804")
set(KV_TEST_CONFIRM_REQUEST_KEY "uvSwMFLZDe1f8rESQedUStPKR0CsTy4Q")
set(KV_TEST_UPDATE_HOST "127.0.0.1:47805")
set(KV_TEST_UPDATE_FALLBACK_HOST "127.0.0.1:47806")
# The test build's update keys are made for this build tree (never the project's own, whose
# secret halves stay with the maker); whole-program tests sign releases with the secret halves.
set(KV_TEST_UPDATE_PUBKEY "")
set(KV_TEST_UPDATE_PUBKEY_2 "")
find_program(KV_MINISIGN minisign)
find_program(KV_BASE64 base64)
if(KV_MINISIGN AND KV_BASE64)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-keys)
  foreach(n 1 2)
    set(key_base ${CMAKE_BINARY_DIR}/test-keys/update-${n})
    if(NOT EXISTS ${key_base}.pub OR NOT EXISTS ${key_base}.key)
      execute_process(COMMAND ${KV_MINISIGN} -G -W -f -p ${key_base}.pub -s ${key_base}.key
                      OUTPUT_QUIET ERROR_QUIET INPUT_FILE /dev/null)
    endif()
    execute_process(COMMAND ${KV_BASE64} -w0 ${key_base}.pub OUTPUT_VARIABLE key_text
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(n EQUAL 1)
      set(KV_TEST_UPDATE_PUBKEY "${key_text}")
    else()
      set(KV_TEST_UPDATE_PUBKEY_2 "${key_text}")
    endif()
  endforeach()
endif()
set(KV_TEST_PRODUCT_SITES "${KV_PRODUCT_SITES}")
set(KV_TEST_IPC_ORIGIN "${KV_IPC_ORIGIN}")
set(KV_TEST_CA_FILE "${CMAKE_BINARY_DIR}/test-pki/ca.pem")
set(KV_TEST_UPDATE_TIME_DIVISOR "1000")

# The analytics ingest origin is a bare host (reached over https) or an origin; plain http only
# for a loopback address, so a build can point at a local service and nothing else in clear.
foreach(v KV_ANALYTICS_INGEST_HOST KV_TEST_ANALYTICS_INGEST_HOST)
  if(${v} MATCHES "^http://" AND NOT ${v} MATCHES "^http://(127\\.[0-9.]+|localhost|\\[::1\\])(:[0-9]+)?/*$")
    message(FATAL_ERROR "${v}: plain http is accepted only for a loopback address")
  endif()
endforeach()

set(kv_setting_names SDK_API_KEY MAKER_DOMAIN MAKER_DOMAIN_2 MAKER_DOMAIN_3 MAKER_API_HOST MAKER_CONTENT_HOST
    DNS_RESOLVERS SDK_SIGNING_PUBKEY IDENTIFIER_PREFIX ANALYTICS_KEY ANALYTICS_INGEST_HOST ANALYTICS_ASSET_HOST
    CONFIRM_BASE_URL CONFIRM_REQUEST_KEY UPDATE_HOST UPDATE_FALLBACK_HOST UPDATE_PUBKEY UPDATE_PUBKEY_2
    PRODUCT_SITES IPC_ORIGIN CA_FILE UPDATE_TIME_DIVISOR)

# kv_build_settings (shipped values) and kv_build_settings_test: object libraries, so the one that an
# executable links is the one it has.
math(EXPR KV_NEXT_PATCH "${PROJECT_VERSION_PATCH} + 1")
# An optional third argument replaces the version (the test build of the "next release").
function(kv_build_settings_variant target prefix)
  foreach(name ${kv_setting_names})
    set(S_${name} "${${prefix}${name}}")
    if(S_${name} MATCHES "[\"\\\\\n]")
      message(FATAL_ERROR "${prefix}${name} must not hold quotes, backslashes or line breaks")
    endif()
  endforeach()
  set(S_VERSION "${PROJECT_VERSION}")
  if(ARGC GREATER 2)
    set(S_VERSION "${ARGV2}")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.cpp.in ${CMAKE_BINARY_DIR}/generated/${target}.cpp @ONLY)
  add_library(${target} OBJECT ${CMAKE_BINARY_DIR}/generated/${target}.cpp)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
kv_build_settings_variant(kv_build_settings KV_)
# The test build's native-library signing key: a minisign key pair made once per build folder;
# the tests sign their library double with its secret key at test time.
set(KV_TEST_SIGNING_DIR "${CMAKE_BINARY_DIR}/test-signing")
if(NOT EXISTS "${KV_TEST_SIGNING_DIR}/sdk-signing.pub")
  find_program(KV_MINISIGN minisign REQUIRED)
  file(MAKE_DIRECTORY "${KV_TEST_SIGNING_DIR}")
  execute_process(COMMAND ${KV_MINISIGN} -G -f -W -p sdk-signing.pub -s sdk-signing.key
                  WORKING_DIRECTORY "${KV_TEST_SIGNING_DIR}" RESULT_VARIABLE kv_minisign_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT kv_minisign_rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the test signing key")
  endif()
endif()
file(STRINGS "${KV_TEST_SIGNING_DIR}/sdk-signing.pub" kv_test_pub_lines)
list(GET kv_test_pub_lines 1 KV_TEST_SDK_SIGNING_PUBKEY)
kv_build_settings_variant(kv_build_settings_test KV_TEST_)
kv_build_settings_variant(kv_build_settings_test_next KV_TEST_
                          "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${KV_NEXT_PATCH}")
include_directories(${CMAKE_BINARY_DIR}/generated)
