# shellcheck shell=bash
# Source this file to use the sandbox from a shell or a test: it puts the sandbox's host-tool shims
# (systemctl, the podman wrapper) first on PATH. The directory exists while the sandbox is up.
export KIV_SANDBOX_BIN=/run/kiv-sandbox/bin
case ":$PATH:" in
  *":$KIV_SANDBOX_BIN:"*) ;;
  *) export PATH="$KIV_SANDBOX_BIN:$PATH" ;;
esac
