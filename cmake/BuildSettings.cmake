# Keys, hosts and domains are settings of the build, never literals in the source.
# A blank key switches its feature off.
set(KV_SDK_API_KEY "7b19e4a2-5c70-4e9d-b3f6-21ac9d8e4b17" CACHE STRING "API key of the maker's bandwidth-sharing SDK")
set(KV_MAKER_DOMAIN "tolvik.com" CACHE STRING "The maker's web domain")
set(KV_IDENTIFIER_PREFIX "com.tolvik." CACHE STRING "Reverse-domain prefix of the application identifier")
set(KV_ANALYTICS_KEY "" CACHE STRING "Project key of the analytics service")
set(KV_ANALYTICS_INGEST_HOST "eu.i.posthog.com" CACHE STRING "Ingest host of the analytics service")
set(KV_ANALYTICS_ASSET_HOST "eu-assets.i.posthog.com" CACHE STRING "Asset host of the analytics service")
set(KV_UPDATE_HOST "updates.tolvik.com" CACHE STRING "The maker's update host")
set(KV_UPDATE_PUBKEY "Tq7Zm2XaHv9Lp3RcWn4Kb8YsFj6Ud1GeQx5Oi0MtBr3Nz7CwPh2Va9SkLy8Ej4IdGu6Hf1RoCk5Tm3XbZs7Wq2NaOv4Yp9DjMl1Bg6KuEi8Rc0FxSh3Ja5QnXd2Lz7TwKo9Pe4VbUg6Ny1CmAr5Is8Gf" CACHE STRING "First update-signature public key (minisign, base64 of the key file)")
set(KV_PRODUCT_SITES "kalvora=kalvora.tolvik.com" CACHE STRING "Web hosts of the maker's apps: app-id=host pairs separated by commas")
set(KV_IPC_ORIGIN "http://ipc.localhost" CACHE STRING "Local http origin of the IPC channel")

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${CMAKE_BINARY_DIR}/generated/build_settings.hpp @ONLY)
include_directories(${CMAKE_BINARY_DIR}/generated)
