# shellcheck shell=bash
# Control-plane stand-ins: the station API, the synthetics token entrance with an identity service
# that signs requests with the sandbox CA, and the certificate entrance that wants a client
# certificate from that CA (control_plane/control_plane.py). The CA is the one the build made and
# embedded as the devlab headquarters bundle; the server certificate is made here at each start.
# The CA also goes into the host's trust store for the endpoints trusted through the platform.

CP_DIR=$SANDBOX_RUN/control-plane
CP_CA_SRC=${KIV_SANDBOX_CA_DIR:-${KIV_BINARY_DIR:-$SANDBOX_ROOT/${KIV_BUILD_DIR:-build}}/sandbox-ca}
CP_TRUST=/usr/local/share/ca-certificates/kiv-sandbox-ca.crt
CP_CONTROL_PORT=9690

cp_answers() { curl -sf --max-time 2 "http://127.0.0.1:$CP_CONTROL_PORT/state" -o /dev/null; }
cp_silent() { ! cp_answers; }

# Records the pid of the sandbox's stand-ins listening on the control port, if that is them.
cp_listener_pid_file() {
  local pid
  pid=$(ss -ltnpH "sport = :$CP_CONTROL_PORT" 2>/dev/null | sed -n -E 's/.*pid=([0-9]+).*/\1/p' | head -n1)
  [ -n "$pid" ] && tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'control_plane\.py' &&
    pid_write "$SANDBOX_RUN/control-plane.pid" "$pid"
}

cp_make_server_cert() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1,DNS:localhost -keyout "$CP_DIR/server.key" \
    -out "$CP_DIR/server.csr" 2>/dev/null
  openssl x509 -req -in "$CP_DIR/server.csr" -CA "$CP_DIR/ca.pem" -CAkey "$CP_DIR/ca.key" \
    -set_serial "0x$(openssl rand -hex 16)" -days 30 -copy_extensions copy \
    -out "$CP_DIR/server.pem" 2>/dev/null
  chmod 0600 "$CP_DIR/server.key"
}

start() {
  # Stand-ins left running by another build sign with that build's CA, which this build's
  # binaries do not trust: replace them rather than reuse them.
  if cp_answers && ! cmp -s "$CP_CA_SRC/ca.pem" "$CP_DIR/ca.pem"; then
    say "control-plane stand-ins run with another build's CA: restarting them"
    # A run that broke off may have lost their pid file: the stand-ins are found by their port.
    [ -n "$(pid_of_file "$SANDBOX_RUN/control-plane.pid")" ] || cp_listener_pid_file
    stop_pid "$SANDBOX_RUN/control-plane.pid" 10
    wait_until 10 cp_silent || fail "control-plane stand-ins of another build do not stop"
  fi
  if cp_answers; then
    owns control-plane || say "control-plane stand-ins already answer: reusing them"
    # Another run's take-down may have dropped the CA from the trust store meanwhile.
    if ! cmp -s "$CP_CA_SRC/ca.pem" "$CP_TRUST"; then
      install -m 0644 "$CP_CA_SRC/ca.pem" "$CP_TRUST"
      update-ca-certificates >/dev/null 2>&1 || fail "cannot add the sandbox CA to the trust store"
    fi
    return 0
  fi
  [ -r "$CP_CA_SRC/ca.pem" ] && [ -r "$CP_CA_SRC/ca.key" ] ||
    fail "no sandbox CA in $CP_CA_SRC: configure the build first (or set KIV_BINARY_DIR)"
  rm -rf "$CP_DIR"
  mkdir -p "$CP_DIR"
  install -m 0644 "$CP_CA_SRC/ca.pem" "$CP_DIR/ca.pem"
  install -m 0600 "$CP_CA_SRC/ca.key" "$CP_DIR/ca.key"
  cp_make_server_cert
  cat >"$CP_DIR/settings.json" <<JSON
{
  "serverCert": "$CP_DIR/server.pem",
  "serverKey": "$CP_DIR/server.key",
  "caCert": "$CP_DIR/ca.pem",
  "caKey": "$CP_DIR/ca.key",
  "stationPorts": [9443, 9543],
  "tokenPorts": [9601, 9611, 9621, 9631],
  "certPorts": [9602, 9612, 9622, 9632],
  "controlPort": $CP_CONTROL_PORT
}
JSON
  install -m 0644 "$CP_DIR/ca.pem" "$CP_TRUST"
  update-ca-certificates >/dev/null 2>&1 || fail "cannot add the sandbox CA to the trust store"
  spawn control-plane /usr/bin/python3 "$SANDBOX_DIR/control_plane/control_plane.py" "$CP_DIR/settings.json"
  own control-plane
  wait_until 20 cp_answers || fail "control-plane stand-ins do not answer (see $SANDBOX_LOG/control-plane.log)"
  say "control-plane stand-ins answer (control port $CP_CONTROL_PORT)"
}

stop() {
  owns control-plane || return 0
  if [ -e "$CP_TRUST" ]; then
    rm -f "$CP_TRUST"
    update-ca-certificates >/dev/null 2>&1 || true
  fi
  stop_pid "$SANDBOX_RUN/control-plane.pid" 10
  disown_service control-plane
  rm -rf "$CP_DIR"
}
