# shellcheck shell=bash
# Image registry: Debian's docker-registry with htpasswd login, under the deployment's portless
# registry name (127.0.0.2 means port 80; Docker reaches 127.0.0.0/8 registries over plain HTTP).

REGISTRY_DATA=$SANDBOX_VAR/registry
REGISTRY_HTPASSWD=$SANDBOX_VAR/htpasswd
REGISTRY_CONFIG=$SANDBOX_RUN/registry.yml

registry_address() {
  local name
  name=$(registry_name)
  case "$name" in
    *:*) echo "$name" ;;
    *) echo "$name:80" ;;
  esac
}

registry_answers() {
  curl -sf --max-time 2 -u "$(registry_user):$(registry_password)" \
    "http://$(registry_name)/v2/" -o /dev/null
}

start() {
  [ -n "$(registry_name)" ] || fail "no registry in the deployment's kiv.yaml"
  if registry_answers; then
    owns registry || say "registry already answers with the sandbox login: reusing it"
    return 0
  fi
  mkdir -p "$REGISTRY_DATA"
  htpasswd -Bbn "$(registry_user)" "$(registry_password)" >"$REGISTRY_HTPASSWD.new"
  mv "$REGISTRY_HTPASSWD.new" "$REGISTRY_HTPASSWD"
  cat >"$REGISTRY_CONFIG" <<YAML
version: 0.1
log:
  level: warn
  accesslog:
    disabled: true
storage:
  filesystem:
    rootdirectory: $REGISTRY_DATA
  delete:
    enabled: true
http:
  addr: $(registry_address)
auth:
  htpasswd:
    realm: kiv-sandbox
    path: $REGISTRY_HTPASSWD
YAML
  spawn registry /usr/bin/docker-registry serve "$REGISTRY_CONFIG"
  own registry
  wait_until 30 registry_answers || fail "registry does not answer (see $SANDBOX_LOG/registry.log)"
  say "registry answers on $(registry_address)"
}

stop() {
  owns registry || return 0
  stop_pid "$SANDBOX_RUN/registry.pid" 10
  disown_service registry
}
