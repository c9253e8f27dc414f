# Embeds the carried files (assets/) and the chosen deployment's files into the library.
# A file's name is its path below assets/ or below the deployment directory; the
# deployment wins on equal names. Files of assets/ ending in ".in" are templates the build
# fills in: assets/config/config.yaml.in becomes config/config.yaml with the deployment's
# config/kiv.yaml placed at its @KIV_DEPLOYMENT_KIV@ line; the others are filled by their
# own module, which adds the result to KIV_EMBED_EXTRA. The deployment's build inputs
# (config/kiv.yaml, nginx/redirect_url, config/assets_server_host, READMEs) are not carried.
# Other targets may append "name=path" pairs to the global property KIV_EMBED_EXTRA
# before kiv_embed_assets() runs, for files generated at build time.
function(kiv_embed_assets out_var)
  file(GLOB_RECURSE asset_files CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/assets
    ${CMAKE_SOURCE_DIR}/assets/*)
  file(GLOB_RECURSE deploy_files CONFIGURE_DEPENDS RELATIVE ${KIV_DEPLOYMENT}
    ${KIV_DEPLOYMENT}/*)
  set(pairs "")
  set(deps "")
  foreach(f IN LISTS asset_files)
    if(f MATCHES "\\.in$")
      continue()
    endif()
    list(APPEND pairs "${f}=${CMAKE_SOURCE_DIR}/assets/${f}")
    list(APPEND deps ${CMAKE_SOURCE_DIR}/assets/${f})
  endforeach()
  foreach(f IN LISTS deploy_files)
    if(f STREQUAL "config/kiv.yaml" OR f STREQUAL "nginx/redirect_url" OR
       f STREQUAL "config/assets_server_host" OR f MATCHES "(^|/)README")
      continue()
    endif()
    list(FILTER pairs EXCLUDE REGEX "^${f}=")
    list(APPEND pairs "${f}=${KIV_DEPLOYMENT}/${f}")
    list(APPEND deps ${KIV_DEPLOYMENT}/${f})
  endforeach()
  get_property(extra GLOBAL PROPERTY KIV_EMBED_EXTRA)
  foreach(p IN LISTS extra)
    string(REGEX REPLACE "=.*" "" n "${p}")
    string(REGEX REPLACE "^[^=]*=" "" path "${p}")
    list(FILTER pairs EXCLUDE REGEX "^${n}=")
    list(APPEND pairs "${p}")
    list(APPEND deps ${path})
  endforeach()

  # config.yaml: defaults plus the deployment's endpoints and registry
  set(cfg_in ${CMAKE_SOURCE_DIR}/assets/config/config.yaml.in)
  set(cfg_kiv ${KIV_DEPLOYMENT}/config/kiv.yaml)
  set(cfg_out ${CMAKE_BINARY_DIR}/generated/config.yaml)
  list(APPEND pairs "config/config.yaml=${cfg_out}")

  set(out ${CMAKE_BINARY_DIR}/generated/embedded_files.cpp)
  set(list_file ${CMAKE_BINARY_DIR}/generated/embedded_files.list)
  string(REPLACE ";" "\n" pairs_text "${pairs}")
  file(WRITE ${list_file}.tmp "${pairs_text}\n")
  configure_file(${list_file}.tmp ${list_file} COPYONLY)
  add_custom_command(
    OUTPUT ${cfg_out}
    COMMAND ${CMAKE_COMMAND} -DIN=${cfg_in} -DKIV=${cfg_kiv} -DOUT=${cfg_out}
            -P ${CMAKE_SOURCE_DIR}/cmake/MergeConfig.cmake
    DEPENDS ${cfg_in} ${cfg_kiv} ${CMAKE_SOURCE_DIR}/cmake/MergeConfig.cmake
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DOUT=${out}
            -P ${CMAKE_SOURCE_DIR}/cmake/GenerateEmbedded.cmake
    DEPENDS ${deps} ${cfg_out} ${list_file} ${CMAKE_SOURCE_DIR}/cmake/GenerateEmbedded.cmake
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
