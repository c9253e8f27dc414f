# The public station's nginx front: the site file and the TLS pair the installer carries under
# nginx/. A deployment may bring its own nginx/certs/wildcard_staging.{crt,key} and its own
# nginx/sites-available/tessmoor.conf; otherwise:
# - the site is made from assets/nginx/sites-available/tessmoor.conf.in with the redirect address
#   of the deployment's nginx/redirect_url (one line);
# - the pair is made once per build directory with the openssl command: a CA and a server
#   certificate signed by it (both in the .crt, server first) and the server's key in PKCS #8 form.
#   Nothing of it is kept in the repository.
set(KIV_PUBLIC_NGINX_DIR ${CMAKE_BINARY_DIR}/public-nginx)
set(_kiv_deploy_nginx ${KIV_DEPLOYMENT}/nginx)

if(NOT EXISTS ${_kiv_deploy_nginx}/sites-available/tessmoor.conf)
  if(NOT EXISTS ${_kiv_deploy_nginx}/redirect_url)
    message(FATAL_ERROR "the deployment ${KIV_DEPLOYMENT} names no public web address "
      "(nginx/redirect_url) and brings no nginx/sites-available/tessmoor.conf")
  endif()
  file(STRINGS ${_kiv_deploy_nginx}/redirect_url KIV_PUBLIC_WEB_URL LIMIT_COUNT 1)
  string(STRIP "${KIV_PUBLIC_WEB_URL}" KIV_PUBLIC_WEB_URL)
  if(NOT KIV_PUBLIC_WEB_URL MATCHES "^https?://[^ ;{}]+$")
    message(FATAL_ERROR "${_kiv_deploy_nginx}/redirect_url: not a web address: '${KIV_PUBLIC_WEB_URL}'")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/assets/nginx/sites-available/tessmoor.conf.in
    ${KIV_PUBLIC_NGINX_DIR}/sites-available/tessmoor.conf @ONLY)
  set_property(GLOBAL APPEND PROPERTY KIV_EMBED_EXTRA
    "nginx/sites-available/tessmoor.conf=${KIV_PUBLIC_NGINX_DIR}/sites-available/tessmoor.conf")
endif()

set(_kiv_crt nginx/certs/wildcard_staging.crt)
set(_kiv_key nginx/certs/wildcard_staging.key)
if(EXISTS ${KIV_DEPLOYMENT}/${_kiv_crt} AND EXISTS ${KIV_DEPLOYMENT}/${_kiv_key})
  return()
elseif(EXISTS ${KIV_DEPLOYMENT}/${_kiv_crt} OR EXISTS ${KIV_DEPLOYMENT}/${_kiv_key})
  message(FATAL_ERROR "the deployment ${KIV_DEPLOYMENT} brings only half of the public TLS pair "
    "(${_kiv_crt} and ${_kiv_key} go together)")
endif()

set(_kiv_pair ${KIV_PUBLIC_NGINX_DIR}/pair)
if(NOT EXISTS ${_kiv_pair}/wildcard_staging.crt OR NOT EXISTS ${_kiv_pair}/wildcard_staging.key)
  find_program(KIV_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${_kiv_pair})
  function(_kiv_openssl what)
    execute_process(COMMAND ${KIV_OPENSSL} ${ARGN} WORKING_DIRECTORY ${_kiv_pair}
      RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "cannot make the public TLS pair (${what}): ${err}")
    endif()
  endfunction()
  # RSA keys: the site offers only ECDHE-RSA and DHE-RSA ciphers.
  _kiv_openssl("CA" req -x509 -newkey rsa:2048 -nodes -days 3650
    -subj "/CN=KIV development public CA" -keyout ca.key -out ca.pem)
  _kiv_openssl("server key" genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048
    -out wildcard_staging.key)
  _kiv_openssl("server request" req -new -key wildcard_staging.key -subj "/CN=*.kiv.example"
    -addext "subjectAltName=DNS:*.kiv.example,DNS:tessmoor,DNS:localhost,IP:127.0.0.1"
    -out server.csr)
  _kiv_openssl("server certificate" x509 -req -in server.csr -CA ca.pem -CAkey ca.key
    -CAcreateserial -days 825 -copy_extensions copy -out server.pem)
  file(READ ${_kiv_pair}/server.pem _kiv_server)
  file(READ ${_kiv_pair}/ca.pem _kiv_ca)
  file(WRITE ${_kiv_pair}/wildcard_staging.crt "${_kiv_server}${_kiv_ca}")
  # The CA's key is not needed again: a new pair is made with a new CA.
  file(REMOVE ${_kiv_pair}/ca.key ${_kiv_pair}/server.csr ${_kiv_pair}/ca.srl)
  file(CHMOD ${_kiv_pair}/wildcard_staging.key PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
set_property(GLOBAL APPEND PROPERTY KIV_EMBED_EXTRA
  "${_kiv_crt}=${_kiv_pair}/wildcard_staging.crt" "${_kiv_key}=${_kiv_pair}/wildcard_staging.key")
