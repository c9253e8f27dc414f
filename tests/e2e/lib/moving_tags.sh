# shellcheck shell=bash
# Moving tags on the sandbox registry and a sampler of the running station (source after
# sandbox_helpers.sh; used by the update suites and bench/update_gap.sh).
#
# Production tags such as 26.8-prod move: an update pulls new content under a tag the station
# already runs. moving_tags_push gives each of the station's service images new content under its
# own tag (the current content plus a layer of MOVING_LAYER_MIB MiB of random data) and keeps no
# local copy, so the next update downloads it. moving_tags_restore puts the original content back
# under every tag, deletes what was pushed and collects its blobs, so other suites find the
# registry as the sandbox made it. Both need the host lock.

MOVING_LAYER_MIB=${MOVING_LAYER_MIB:-20}
MOVING_DIR=""   # originals' manifests, the pushed digests, the image ids to remove
MOVING_REFS=()  # NAME:TAG references below the registry whose tags moved
MOVING_MANIFEST=application/vnd.docker.distribution.manifest.v2+json

moving_registry() { curl -sf -u "$(registry_user):$(registry_password)" "$@"; }

# Prints NAME:TAG (without the registry) of every service image in the station's compose file.
station_service_refs() {
  python3 - /opt/kiv/docker-compose.yaml "$(registry_name)/" <<'PY'
import sys, yaml
compose = yaml.safe_load(open(sys.argv[1]))
refs = {s["image"] for s in compose["services"].values() if "image" in s}
for ref in sorted(refs):
    if ref.startswith(sys.argv[2]):
        print(ref[len(sys.argv[2]):])
PY
}

# The digest the registry serves for NAME:TAG.
moving_digest() {
  moving_registry -I -H "Accept: $MOVING_MANIFEST" "http://$(registry_name)/v2/${1%:*}/manifests/${1##*:}" |
    tr -d '\r' | sed -n 's/^[Dd]ocker-[Cc]ontent-[Dd]igest: *//p'
}

# moving_tags_push REF... : new content under each tag; the first call keeps the originals.
moving_tags_push() {
  local registry ref ctx key out
  registry=$(registry_name)
  if [ -z "$MOVING_DIR" ]; then
    MOVING_DIR=$(mktemp -d /var/tmp/kiv-moving-tags.XXXXXX)
    : >"$MOVING_DIR/pushed"
    : >"$MOVING_DIR/images"
    for ref in "$@"; do
      key=$(tr '/:' '__' <<<"$ref")
      moving_registry -H "Accept: $MOVING_MANIFEST" \
        "http://$registry/v2/${ref%:*}/manifests/${ref##*:}" -o "$MOVING_DIR/$key.manifest" ||
        { echo "cannot read the manifest of $ref" >&2; return 1; }
    done
    MOVING_REFS=("$@")
  fi
  # The pushes log in with a client configuration of their own, never the caller's.
  local login=$MOVING_DIR/docker-config
  mkdir -p "$login"
  out=$(registry_password | DOCKER_CONFIG=$login docker login -u "$(registry_user)" \
    --password-stdin "$registry" 2>&1) || { echo "cannot log in to $registry: $out" >&2; return 1; }
  ctx=$(mktemp -d)
  for ref in "$@"; do
    # The base is what the tag holds now: pulled by the station, or pulled here.
    docker image inspect "$registry/$ref" >/dev/null 2>&1 ||
      DOCKER_CONFIG=$login docker pull -q "$registry/$ref" >/dev/null ||
      { echo "cannot pull $ref" >&2; return 1; }
    docker image inspect -f '{{.Id}}' "$registry/$ref" >>"$MOVING_DIR/images"
    head -c $((MOVING_LAYER_MIB * 1024 * 1024)) /dev/urandom >"$ctx/layer"
    printf 'FROM %s\nCOPY layer /var/lib/kiv-stand-in/moved-%s\n' "$registry/$ref" "$RANDOM$RANDOM" \
      >"$ctx/Dockerfile"
    # MOVING_DOCKERFILE_EXTRA: lines that change how the new content runs (a crash, a health check).
    [ -z "${MOVING_DOCKERFILE_EXTRA:-}" ] || printf '%s\n' "$MOVING_DOCKERFILE_EXTRA" >>"$ctx/Dockerfile"
    DOCKER_BUILDKIT=0 docker build -q -t "$registry/$ref" "$ctx" >/dev/null ||
      { echo "cannot build new content for $ref" >&2; return 1; }
    docker image inspect -f '{{.Id}}' "$registry/$ref" >>"$MOVING_DIR/images"
  done
  rm -rf "$ctx"
  printf "$registry/%s\n" "$@" | DOCKER_CONFIG=$login xargs -P 4 -I{} \
    sh -c "docker push -q {} >/dev/null || { echo 'push failed: {}' >&2; exit 255; }" || return 1
  for ref in "$@"; do
    moving_digest "$ref" | sed "s|^|$ref |" >>"$MOVING_DIR/pushed"
    # Untagged here, so that the update downloads it; the running containers keep their image.
    docker rmi "$registry/$ref" >/dev/null
  done
  rm -rf "$login"
}

# Puts the original content back under every moved tag, deletes every pushed manifest, collects
# the blobs only they used and removes the local images the moves left. Call once the station's
# containers are gone.
moving_tags_restore() {
  [ -n "$MOVING_DIR" ] || return 0
  local registry ref key digest failed=0
  registry=$(registry_name)
  registry_service start
  for ref in "${MOVING_REFS[@]}"; do
    key=$(tr '/:' '__' <<<"$ref")
    moving_registry -X PUT -H "Content-Type: $MOVING_MANIFEST" \
      --data-binary "@$MOVING_DIR/$key.manifest" \
      "http://$registry/v2/${ref%:*}/manifests/${ref##*:}" -o /dev/null ||
      { echo "cannot put the original $ref back" >&2; failed=1; }
  done
  while read -r ref digest; do
    [ -n "$digest" ] || continue
    moving_registry -X DELETE "http://$registry/v2/${ref%:*}/manifests/$digest" -o /dev/null ||
      echo "cannot delete the pushed $ref@$digest" >&2
  done <"$MOVING_DIR/pushed"
  # The collector must not run beside a registry that serves.
  registry_service stop
  /usr/bin/docker-registry garbage-collect "$SANDBOX_RUN/registry.yml" >"$MOVING_DIR/gc.log" 2>&1 ||
    { echo "registry garbage collection failed: $(tail -n 3 "$MOVING_DIR/gc.log")" >&2; failed=1; }
  registry_service start
  for ref in "${MOVING_REFS[@]}"; do
    docker rmi "$registry/$ref" >/dev/null 2>&1 || true
  done
  xargs -r docker rmi <"$MOVING_DIR/images" >/dev/null 2>&1 || true
  rm -rf "$MOVING_DIR"
  MOVING_DIR=""
  MOVING_REFS=()
  return "$failed"
}

# sampler_start FILE: every 100 ms, appends "SECONDS RUNNING" (the running station containers, as
# the engine lists them) to FILE until sampler_stop. SAMPLER is its pid. The file is marked with
# the times the sampler was started and stopped, so that a sampler that died or stalled shows as
# too few samples for that span.
sampler_start() {
  local filter
  filter=$(python3 -c 'import json, urllib.parse, sys; print(urllib.parse.quote(json.dumps({"label": [sys.argv[1]]})))' \
    "$STATION_LABEL")
  SAMPLER_FILE=$1
  echo "# start $(date +%s.%N)" >>"$1"
  (
    while :; do
      n=$(curl -s --unix-socket /var/run/docker.sock "http://engine/v1.41/containers/json?filters=$filter" |
        grep -o '"Id":' | wc -l)
      echo "$(date +%s.%N) $n"
      sleep 0.1
    done >>"$1"
  ) &
  SAMPLER=$!
}
sampler_stop() {
  kill "$SAMPLER" 2>/dev/null || true
  wait "$SAMPLER" 2>/dev/null || true
  # the sampler ends by the signal; callers may run under set -e
  echo "# stop $(date +%s.%N)" >>"$SAMPLER_FILE"
}

# sampler_gap FILE WANT: the seconds during which fewer than WANT containers ran (each sample
# holds until the next one). A gap is only as good as the samples behind it: with fewer than one
# sample per second between the sampler's start and stop, it prints why instead and fails.
sampler_gap() {
  python3 - "$1" "$2" <<'PY'
import sys
rows, marks = [], {}
for l in open(sys.argv[1]):
    f = l.split()
    if len(f) == 3 and f[0] == "#":
        marks[f[1]] = float(f[2])
    elif len(f) == 2:
        rows.append((float(f[0]), float(f[1])))
if "start" not in marks or "stop" not in marks:
    print("no sampler start and stop marks")
    sys.exit(1)
span = marks["stop"] - marks["start"]
need = max(2, int(span))
if len(rows) < need:
    print(f"too few samples: {len(rows)} in {span:.1f} s, want at least {need}")
    sys.exit(1)
want = int(sys.argv[2])
gap = sum(b[0] - a[0] for a, b in zip(rows, rows[1:]) if a[1] < want)
print(f"{gap:.2f}")
PY
}

# moving_pushed_digest REF: the digest the last moving_tags_push pushed for NAME:TAG.
moving_pushed_digest() {
  [ -n "$MOVING_DIR" ] || return 1
  awk -v ref="$1" '$1 == ref { d = $2 } END { if (d == "") exit 1; print d }' "$MOVING_DIR/pushed"
}

# samples_between SAMPLES LOG FROM UNTIL WANT: of the samples taken between the run log's first
# line containing FROM and its first line containing UNTIL, prints how many there are and how
# many counted fewer than WANT containers.
samples_between() {
  python3 - "$@" <<'PY'
import datetime, sys
samples, log, start, until, want = sys.argv[1:6]
def when(mark):
    for line in open(log, encoding="utf-8", errors="replace"):
        if mark in line:
            stamp = line.split("\t", 1)[0][:23]
            return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f").timestamp()
    return None
a, b = when(start), when(until)
if a is None or b is None:
    print("0 0")
    sys.exit()
rows = [tuple(map(float, l.split())) for l in open(samples) if len(l.split()) == 2]
inside = [n for t, n in rows if a <= t <= b]
print(len(inside), sum(1 for n in inside if n < int(want)))
PY
}

# variant_push REPO BASE_TAG NEW_TAG DOCKERFILE-LINES: REPO:BASE_TAG changed by the lines (a crash,
# a failing health check), pushed as REPO:NEW_TAG and kept only in the registry, so that an
# update pulls it as it would a release. variants_delete removes every one pushed.
VARIANTS=()
variant_push() {
  local repo=$1 base=$2 tag=$3 lines=$4 registry ctx out
  registry=$(registry_name)
  ctx=$(mktemp -d)
  mkdir -p "$ctx/docker-config"
  out=$(registry_password | DOCKER_CONFIG=$ctx/docker-config docker login -u "$(registry_user)" \
    --password-stdin "$registry" 2>&1) || { echo "cannot log in to $registry: $out" >&2; rm -rf "$ctx"; return 1; }
  docker image inspect "$registry/$repo:$base" >/dev/null 2>&1 ||
    DOCKER_CONFIG=$ctx/docker-config docker pull -q "$registry/$repo:$base" >/dev/null
  printf 'FROM %s\n%s\n' "$registry/$repo:$base" "$lines" >"$ctx/Dockerfile"
  if ! DOCKER_BUILDKIT=0 docker build -q -t "$registry/$repo:$tag" "$ctx" >/dev/null 2>&1 ||
    ! DOCKER_CONFIG=$ctx/docker-config docker push -q "$registry/$repo:$tag" >/dev/null; then
    echo "cannot push $repo:$tag" >&2
    rm -rf "$ctx"
    return 1
  fi
  VARIANTS+=("$repo:$tag")
  docker rmi "$registry/$repo:$tag" >/dev/null
  rm -rf "$ctx"
}
variants_delete() {
  local ref digest
  for ref in "${VARIANTS[@]}"; do
    digest=$(moving_digest "$ref")
    [ -z "$digest" ] ||
      moving_registry -X DELETE "http://$(registry_name)/v2/${ref%:*}/manifests/$digest" -o /dev/null
    docker rmi "$(registry_name)/$ref" >/dev/null 2>&1 || true
  done
  VARIANTS=()
}
