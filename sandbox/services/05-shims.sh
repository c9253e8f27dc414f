# shellcheck shell=bash
# Host-tool shims on the sandbox PATH (/run/kiv-sandbox/bin, see env.sh): systemctl and the podman
# wrapper. Links into this checkout, so edits take effect at once.

start() {
  mkdir -p "$SANDBOX_BIN"
  local tool
  for tool in "$SANDBOX_DIR"/bin/*; do
    ln -sfn "$tool" "$SANDBOX_BIN/$(basename "$tool")"
  done
}

stop() { rm -rf "$SANDBOX_BIN"; }
