# shellcheck shell=bash
# `docker compose`: Debian 13's compose v2 plugin, which scripts/setup.sh installs into
# /usr/libexec/docker/cli-plugins, where both docker CLIs look. Nothing runs: bring-up checks that
# the CLI finds compose v2 there.

COMPOSE_PLUGIN=/usr/libexec/docker/cli-plugins/docker-compose
# Earlier sandboxes put a compose v1 bridge here, which the CLIs would find before the plugin.
COMPOSE_OLD_BRIDGE=/usr/local/lib/docker/cli-plugins/docker-compose

compose_plugin_path() {
  $DOCKER info --format '{{range .ClientInfo.Plugins}}{{if eq .Name "compose"}}{{.Path}}{{end}}{{end}}' 2>/dev/null
}

start() {
  if grep -qs "kiv-sandbox compose bridge" "$COMPOSE_OLD_BRIDGE"; then
    rm -f "$COMPOSE_OLD_BRIDGE"
    rmdir /usr/local/lib/docker/cli-plugins /usr/local/lib/docker 2>/dev/null || true
  fi
  local path version
  path=$(compose_plugin_path)
  [ "$path" = "$COMPOSE_PLUGIN" ] ||
    fail "docker compose is '${path:-missing}', not $COMPOSE_PLUGIN: run scripts/setup.sh"
  version=$($DOCKER compose version --short 2>/dev/null) || fail "docker compose does not answer"
  case "$version" in
    2.*) say "docker compose $version" ;;
    *) fail "docker compose is $version, not compose v2: run scripts/setup.sh" ;;
  esac
}

stop() { :; }
