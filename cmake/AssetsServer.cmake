# ccagent's assets server: a fixed value of the deployment, one line in its
# config/assets_server_host (a host name or address; the port is the template's), placed into
# assets/templates/compose_ccagent.in. A deployment without it cannot build.
set(_kiv_assets_file ${KIV_DEPLOYMENT}/config/assets_server_host)
if(NOT EXISTS ${_kiv_assets_file})
  message(FATAL_ERROR "the deployment ${KIV_DEPLOYMENT} names no assets server for ccagent "
    "(config/assets_server_host: one line with the host name, e.g. assets.example.com)")
endif()
file(STRINGS ${_kiv_assets_file} KIV_ASSETS_SERVER_HOST LIMIT_COUNT 1)
string(STRIP "${KIV_ASSETS_SERVER_HOST}" KIV_ASSETS_SERVER_HOST)
if(NOT KIV_ASSETS_SERVER_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  message(FATAL_ERROR "${_kiv_assets_file}: not a host name: '${KIV_ASSETS_SERVER_HOST}'")
endif()
configure_file(${CMAKE_SOURCE_DIR}/assets/templates/compose_ccagent.in
  ${CMAKE_BINARY_DIR}/generated/templates/compose_ccagent @ONLY)
set_property(GLOBAL APPEND PROPERTY KIV_EMBED_EXTRA
  "templates/compose_ccagent=${CMAKE_BINARY_DIR}/generated/templates/compose_ccagent")
