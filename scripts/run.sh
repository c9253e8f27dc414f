#!/usr/bin/env bash
# The main job: builds the installer for the development deployment, brings the local sandbox up
# (engines, registry, host tools), shows it ready with the engine answering and runs the
# installer's sanity checks against it. The sandbox stays up afterwards; `sandbox/down.sh` takes it down.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
bin=build/kiv-installer
"$bin" --help
"$bin" list

sandbox/up.sh
. sandbox/env.sh
echo
echo "== sandbox ready =="
echo "docker engine: $(docker version --format '{{.Server.Version}} (API {{.Server.APIVersion}})')"
echo "docker compose: $(docker compose version --short)"
echo "podman api: $(curl -sf --unix-socket /run/podman/podman.sock http://d/v5.0.0/libpod/version |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["Version"])')"
echo "podman compose: $(podman compose version --short)"
images=$(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' sandbox/images.list | wc -l)
echo "registry: $(sed -n 's/^registry: *//p' deploy/development/config/kiv.yaml) with $images stand-in images"
echo "systemctl: $(command -v systemctl)"

# The installer against the sandbox: the host, the engine and the station API stand-in checked.
echo
"$bin" sanity --engine docker
