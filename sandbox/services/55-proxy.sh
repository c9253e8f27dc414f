# shellcheck shell=bash
# An authenticated HTTP proxy on loopback: Debian's tinyproxy with BasicAuth. The login is a
# throwaway sandbox value (tests/app/api/sandbox_endpoints.h uses the same).

PROXY_PORT=9680
PROXY_USER=kiv-proxy
PROXY_PASSWORD=sandbox-proxy-password
PROXY_CONF=$SANDBOX_RUN/tinyproxy.conf

proxy_answers() {
  # An authenticated request for a closed port: the proxy itself answers (an error page).
  curl -s --max-time 2 -o /dev/null -w '%{http_code}' -x "http://127.0.0.1:$PROXY_PORT" \
    -U "$PROXY_USER:$PROXY_PASSWORD" http://127.0.0.1:1/ | grep -qv '^000$'
}

start() {
  if proxy_answers; then
    owns proxy || say "proxy already answers: reusing it"
    return 0
  fi
  cat >"$PROXY_CONF" <<CONF
User nobody
Group nogroup
Port $PROXY_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 50
Allow 127.0.0.1
BasicAuth $PROXY_USER $PROXY_PASSWORD
LogLevel Info
DisableViaHeader Yes
CONF
  spawn proxy /usr/bin/tinyproxy -d -c "$PROXY_CONF"
  own proxy
  wait_until 20 proxy_answers || fail "proxy does not answer (see $SANDBOX_LOG/proxy.log)"
  say "proxy answers on 127.0.0.1:$PROXY_PORT"
}

stop() {
  owns proxy || return 0
  stop_pid "$SANDBOX_RUN/proxy.pid" 10
  disown_service proxy
}
