# `docker compose`: a CLI plugin that bridges the compose v2 commands onto docker-compose 1.29
# (see compose/docker-compose). Both docker CLIs look for plugins in this directory.

COMPOSE_PLUGIN_DIR=/usr/local/lib/docker/cli-plugins
COMPOSE_PLUGIN=$COMPOSE_PLUGIN_DIR/docker-compose
COMPOSE_MARKER="kiv-sandbox compose bridge"

start() {
  if [ -e "$COMPOSE_PLUGIN" ] && ! grep -q "$COMPOSE_MARKER" "$COMPOSE_PLUGIN"; then
    # Someone else's plugin: set aside until down (the host-path snapshot also holds it).
    mv "$COMPOSE_PLUGIN" "$SANDBOX_VAR/docker-compose.foreign"
  fi
  [ -d /usr/local/lib/docker ] || : >"$SANDBOX_VAR/created-usr-local-lib-docker"
  mkdir -p "$COMPOSE_PLUGIN_DIR"
  install -m 0755 "$SANDBOX_DIR/compose/docker-compose" "$COMPOSE_PLUGIN.new"
  mv "$COMPOSE_PLUGIN.new" "$COMPOSE_PLUGIN"
  say "docker compose bridge $($DOCKER compose version --short) installed"
}

stop() {
  if [ -e "$COMPOSE_PLUGIN" ] && grep -q "$COMPOSE_MARKER" "$COMPOSE_PLUGIN"; then
    rm -f "$COMPOSE_PLUGIN"
  fi
  if [ -e "$SANDBOX_VAR/docker-compose.foreign" ]; then
    mv "$SANDBOX_VAR/docker-compose.foreign" "$COMPOSE_PLUGIN"
  fi
  rmdir "$COMPOSE_PLUGIN_DIR" 2>/dev/null || true
  if [ -e "$SANDBOX_VAR/created-usr-local-lib-docker" ]; then
    rmdir /usr/local/lib/docker 2>/dev/null || true
    rm -f "$SANDBOX_VAR/created-usr-local-lib-docker"
  fi
}
