#!/usr/bin/env bash
# The main job: builds the installer for the development deployment, brings the local sandbox up
# (engines, registry, host tools, control-plane stand-ins) and installs a classic station on it
# with the station API stand-in's token, as an operator would; then shows what runs and what the
# installer saved. The station and the sandbox stay up afterwards (see the README to take them
# down).
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"
cd "$(dirname "$0")/.."
step "building the installer"
scripts/build.sh --installer
bin=$PWD/${KIV_BUILD_DIR:-build}/kiv-installer
"$bin" --help

step "bringing the sandbox up"
sandbox/up.sh
. sandbox/env.sh
step "reading the sandbox's versions"
echo
echo "== sandbox ready =="
echo "docker engine: $(docker version --format '{{.Server.Version}} (API {{.Server.APIVersion}})')"
echo "docker compose: $(docker compose version --short)"
echo "registry: $(sed -n 's/^registry: *//p' deploy/development/config/kiv.yaml)"

# A classic station from the station API stand-in's installation token.
step "installing the station"
echo
"$bin" install --token kivsandbox-station-0001-token --engine docker

step "showing the station"
echo
echo "== station containers =="
docker ps --filter label=norvane.kiv.part-of=kiv-checkpoint \
  --format 'table {{.Names}}\t{{.Image}}\t{{.Status}}'
echo
echo "== saved installation (/opt/kiv/kiv.json, secrets left out) =="
python3 - /opt/kiv/kiv.json <<'PY'
import json, sys
saved = json.load(open(sys.argv[1]))
station = saved.get("station", {})
kind = saved.get("type", {})
print("engine:     ", kind.get("engine"))
print("kinds:      ", ", ".join(k for k in ("kiv", "synthetics", "public") if kind.get(k)) or "-")
print("station id: ", station.get("id") or "-")
print("tunnel id:  ", station.get("tunnelId") or "-")
print("installer:  ", saved.get("version", {}).get("version", "-"))
print("values set: ", ", ".join(saved.get("values") or []) or "-")
PY
