# The sandbox CA: made once per build directory with the openssl command (its key never leaves
# the build directory). Its certificate is embedded as the devlab headquarters bundle
# (config/hq_devlab.pem) unless the deployment brings its own, and the sandbox's control-plane
# stand-ins sign with it.
set(KIV_SANDBOX_CA_DIR ${CMAKE_BINARY_DIR}/sandbox-ca)
if(NOT EXISTS ${KIV_SANDBOX_CA_DIR}/ca.pem OR NOT EXISTS ${KIV_SANDBOX_CA_DIR}/ca.key)
  find_program(KIV_OPENSSL openssl REQUIRED)
  file(MAKE_DIRECTORY ${KIV_SANDBOX_CA_DIR})
  execute_process(
    COMMAND ${KIV_OPENSSL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
            -subj "/CN=KIV sandbox CA" -days 3650
            -keyout ${KIV_SANDBOX_CA_DIR}/ca.key -out ${KIV_SANDBOX_CA_DIR}/ca.pem
    RESULT_VARIABLE ca_result OUTPUT_QUIET ERROR_VARIABLE ca_error)
  if(NOT ca_result EQUAL 0)
    message(FATAL_ERROR "cannot make the sandbox CA: ${ca_error}")
  endif()
  file(CHMOD ${KIV_SANDBOX_CA_DIR}/ca.key PERMISSIONS OWNER_READ OWNER_WRITE)
endif()
if(NOT EXISTS ${KIV_DEPLOYMENT}/config/hq_devlab.pem)
  set_property(GLOBAL APPEND PROPERTY KIV_EMBED_EXTRA "config/hq_devlab.pem=${KIV_SANDBOX_CA_DIR}/ca.pem")
endif()
