#!/usr/bin/env bash
# Stations behind a closed registry: the images are saved into one archive while the sandbox
# registry answers, the registry is stopped, and install and update take the images from the
# archive on Docker and on Podman. A damaged or incomplete archive is refused before the running
# station is touched; an archive that lacks an image the station needs works while the registry
# can give that image and stops before touching anything while it cannot.
# The Podman cases use the sandbox build (KIV_SANDBOX_INSTALLER), as the Podman station suite does.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
: "${KIV_SANDBOX_INSTALLER:?path of the built kiv-installer-sandbox}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

# An image of new content under a new tag, pushed to the registry for the update case and
# removed from it again at the end.
NEW_TAG=8-e2e-images
NEW_REF=$REGISTRY/redis:$NEW_TAG

registry_curl() { curl -sf --max-time 10 -u "$(registry_user):$(registry_password)" "$@"; }

# Removes the pushed tag's manifest (its digest is its own: no other tag shares it).
registry_drop_new_tag() {
  local digest
  digest=$(registry_curl -I -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$REGISTRY/v2/redis/manifests/$NEW_TAG" 2>/dev/null |
    tr -d '\r' | awk 'tolower($1) == "docker-content-digest:" {print $2}')
  [ -z "$digest" ] || registry_curl -X DELETE "http://$REGISTRY/v2/redis/manifests/$digest" >/dev/null
}

# The registry closed for the cases that must do without it: the sandbox's own is stopped; one
# the sandbox found answering and reused is not its to stop, so its port refuses new connections
# instead (a reset, as from a stopped service) until the registry is opened again.
REGISTRY_BLOCK=(INPUT -d "$REGISTRY" -p tcp --dport 80 -j REJECT --reject-with tcp-reset)
registry_close() {
  registry_service stop
  if curl -s -o /dev/null --max-time 5 "http://$REGISTRY/v2/"; then
    iptables -I "${REGISTRY_BLOCK[@]}" || flunk "cannot close the reused registry's port"
  fi
}
registry_open() {
  while iptables -D "${REGISTRY_BLOCK[@]}" 2>/dev/null; do :; done
  registry_service start
}

WORK=$(mktemp -d /var/tmp/kiv-e2e-images.XXXXXX)
CONTAINERS_CONF_BEFORE=$(cat /etc/containers/containers.conf 2>/dev/null)
station_suite_begin
images_suite_end() {
  # The registry comes back whatever happened to the cases.
  while iptables -D "${REGISTRY_BLOCK[@]}" 2>/dev/null; do :; done
  registry_listens || registry_service start || echo "warning: the registry did not start"
  registry_drop_new_tag
  docker rmi -f "$NEW_REF" >/dev/null 2>&1
  podman_station_clean
  station_suite_end
  if [ "$(cat /etc/containers/containers.conf 2>/dev/null)" != "$CONTAINERS_CONF_BEFORE" ]; then
    systemctl restart podman >/dev/null 2>&1 || echo "warning: podman did not restart"
  fi
  rm -rf "$WORK"
}
trap images_suite_end EXIT

# The references an archive's manifest lists, one a line.
archive_refs() {
  tar -xOf "$1" kiv-images.json |
    python3 -c 'import json, sys; print("\n".join(i["reference"] for i in json.load(sys.stdin)["images"]))'
}

# Writes a copy of archive $1 to $2 with its manifests changed by the Python statements $3, which
# see `kiv` (the installer's manifest) and `engine` (the engine's manifest.json).
archive_edit() {
  python3 - "$1" "$2" "$3" <<'PY'
import io, json, sys, tarfile
src, dst, edit = sys.argv[1:]
with tarfile.open(src) as tin, tarfile.open(dst, "w", format=tarfile.PAX_FORMAT) as tout:
    members = tin.getmembers()
    kiv = json.load(tin.extractfile("kiv-images.json"))
    engine = json.load(tin.extractfile("manifest.json"))
    exec(edit)
    for m in members:
        if m.name in ("kiv-images.json", "manifest.json"):
            data = json.dumps(kiv if m.name == "kiv-images.json" else engine).encode()
            m.size = len(data)
            tout.addfile(m, io.BytesIO(data))
        else:
            tout.addfile(m, tin.extractfile(m) if m.isreg() else None)
PY
}

# The registry's own endpoint refuses the connection (curl's 7): nothing of the run can have come
# from it.
expect_registry_refuses() {
  local rc=0
  curl -s -o /dev/null --max-time 10 "http://$REGISTRY/v2/" || rc=$?
  expect_eq "$1: the registry refuses connections" 7 "$rc"
}

# The compression an archive's first bytes announce.
magic() { head -c 4 "$1" | od -An -tx1 | tr -d ' \n'; }

# The images of the written compose file, one a line.
compose_images() { awk '$1 == "image:" {print $2}' /opt/kiv/docker-compose.yaml | tr -d '"' | sort -u; }

expect_saved() {
  local archive=$1
  expect_eq "$2 exit status" 0 "$RC"
  local count
  count=$(archive_refs "$archive" | wc -l)
  expect_contains "$2 written" "$(console)" "✓ image archive $archive written: $count images, "
  [ "$count" -gt 10 ] || flunk "$2: only $count images saved"
  expect_eq "$2 every image from the registry" "" "$(archive_refs "$archive" | grep -v "^$REGISTRY/")"
  expect_none "$2 no part file left" find "$WORK" -name '*.part*'
  # The pin a site carries apart from the archive: printed, and beside it as sha256sum writes it.
  (cd "$(dirname "$archive")" && sha256sum --quiet -c "$(basename "$archive").sha256") ||
    flunk "$2: sha256sum -c does not confirm $archive.sha256"
  expect_contains "$2 digest printed" "$(console)" \
    "✓ its SHA-256 (also in $archive.sha256): $(cut -d' ' -f1 "$archive.sha256")"
  local version
  version=$(tar -xOf "$archive" kiv-images.json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["installerVersion"])')
  [ -n "$version" ] || flunk "$2: the manifest names no installer version"
  expect_missing "$2 nothing installed" "$SAVED"
  expect_eq "$2 no station container" 0 "$(station_count)"
  expect_not_contains "$2 no install started" "$(cp_requests)" "start-install"
}

case_begin save_with_the_registry_up
rm -rf /opt/kiv
cp_reset
installer images save "$WORK/docker.tar" -t "$STATION_TOKEN" -e docker
expect_saved "$WORK/docker.tar" docker
# Docker's load reads the archive as it is: the manifest rides along as one more member.
expect_contains "engine manifest" "$(tar -tf "$WORK/docker.tar")" "manifest.json"
run_kiv "$KIV_SANDBOX_INSTALLER" images save "$WORK/podman.tar" -t "$STATION_TOKEN" -e podman
expect_saved "$WORK/podman.tar" podman
expect_eq "both engines saved the same images" "$(archive_refs "$WORK/docker.tar" | sort)" \
  "$(archive_refs "$WORK/podman.tar" | sort)"
# The name asks for the compression; the content is the same tar.
for kind in tar.gz:1f8b0800 tar.zst:28b52ffd; do
  want=${kind#*:}
  kind=${kind%%:*}
  installer images save "$WORK/docker.$kind" -t "$STATION_TOKEN" -e docker
  expect_saved "$WORK/docker.$kind" "docker $kind"
  run_kiv "$KIV_SANDBOX_INSTALLER" images save "$WORK/podman.$kind" -t "$STATION_TOKEN" -e podman
  expect_saved "$WORK/podman.$kind" "podman $kind"
  for engine in docker podman; do
    expect_eq "$engine $kind compressed" "$want" "$(magic "$WORK/$engine.$kind")"
    expect_eq "$engine $kind same images" "$(archive_refs "$WORK/$engine.tar")" \
      "$(archive_refs "$WORK/$engine.$kind")"
    [ "$(stat -c %s "$WORK/$engine.$kind")" -lt "$(stat -c %s "$WORK/$engine.tar")" ] ||
      flunk "$engine.$kind is not smaller than $engine.tar"
  done
done
case_end

# A signal while a real save writes: the part files and the scratch directory go, the run says so
# and ends with 128 + the signal's number. A second signal skips the first one's cleanup and ends
# the run at once; it leaves nothing either. The two are sent while the run is stopped, so both
# are pending when it resumes: sent one after the other to a running process, the first one's
# cleanup may finish before the second arrives. Which of the two the run takes as the second is
# the kernel's choice; either way the first one's cleanup never reaches its last line.
case_begin interrupted_save_leaves_nothing_behind
scratch_before=$(ls -d /run/kiv-installer/kiv-images.* /tmp/kiv-images.* 2>/dev/null)
for signals in INT INT:TERM; do
  bg_begin
  "$KIV_INSTALLER" images save "$WORK/cut.tar.zst" -t "$STATION_TOKEN" -e docker \
    >"$CASE_DIR/bg-out" 2>&1 &
  BG=$!
  for _ in $(seq 1200); do
    compgen -G "$WORK/cut.tar.zst.part*" >/dev/null && break
    sleep 0.05
  done
  compgen -G "$WORK/cut.tar.zst.part*" >/dev/null || flunk "$signals: the save wrote no part file"
  first=${signals%%:*}
  last=${signals##*:}
  if [ "$first" = "$signals" ]; then
    kill -"$first" "$BG"
    bg_wait
    expect_eq "$signals exit status" $((128 + $(kill -l "$first"))) "$RC"
    expect_contains "$signals said so" "$(console)" \
      "interrupted by SIG$first: the save stops and removes what it wrote"
    expect_contains "$signals cleaned up" "$(last_line)" "interrupted during saving the images"
  else
    kill -STOP "$BG"
    kill -"$first" "$BG"
    kill -"$last" "$BG"
    kill -CONT "$BG"
    bg_wait
    case "$RC" in
      $((128 + $(kill -l "$first"))) | $((128 + $(kill -l "$last")))) ;;
      *) flunk "$signals exit status: want 128 + one of the two signals, got $RC" ;;
    esac
    expect_not_contains "$signals ended at once" "$(console)" \
      "interrupted during saving the images"
  fi
  expect_eq "$signals nothing left" "" "$(find "$WORK" -name 'cut.*')"
  expect_eq "$signals no scratch directory" "$scratch_before" \
    "$(ls -d /run/kiv-installer/kiv-images.* /tmp/kiv-images.* 2>/dev/null)"
done
case_end

case_begin install_from_the_archive_with_the_registry_stopped
registry_close
expect_registry_refuses "stopped before the install"
# The images must come from the archive: none is left in the engine.
archive_refs "$WORK/docker.tar" | xargs docker rmi -f >/dev/null 2>&1
cp_reset
installer install -t "$STATION_TOKEN" -e docker --images "$WORK/docker.tar" \
  --images-sha256 "$(cut -d' ' -f1 "$WORK/docker.tar.sha256" | tr a-f A-F)"
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_station_running "containers"
expect_contains "checked" "$(console)" "✓ checking the image archive $WORK/docker.tar"
expect_contains "loaded" "$(console)" "✓ $REGISTRY/redis:8 loaded from the archive"
expect_not_contains "nothing pulled" "$(console)" "images left to pull"
expect_eq "every compose image was in the archive" "" \
  "$(comm -23 <(compose_images) <(archive_refs "$WORK/docker.tar" | sort))"
# No request reached the registry: its endpoint still refuses, and the installation remembers
# nothing of the archive.
expect_registry_refuses "stopped after the install"
expect_not_contains "archive not saved" "$(cat "$SAVED")" "docker.tar"
case_end

# The compressed archives, told by their content: each one's images are taken out of the engine
# first, so the run must load them, decompressed, while the registry refuses every connection.
case_begin compressed_archives_load_with_the_registry_stopped
for kind in tar.gz tar.zst; do
  expect_registry_refuses "$kind before"
  archive_refs "$WORK/docker.$kind" | xargs docker rmi -f >/dev/null 2>&1
  installer update --images "$WORK/docker.$kind" \
    --images-sha256 "$(cut -d' ' -f1 "$WORK/docker.$kind.sha256")"
  expect_eq "$kind exit status" 0 "$RC"
  expect_contains "$kind checked" "$(console)" "✓ checking the image archive $WORK/docker.$kind"
  expect_contains "$kind loaded" "$(console)" "✓ $REGISTRY/redis:8 loaded from the archive"
  expect_not_contains "$kind nothing pulled" "$(console)" "images left to pull"
  expect_eq "$kind every image back" "" \
    "$(archive_refs "$WORK/docker.tar" | xargs docker image inspect -f '{{.Id}}' 2>&1 >/dev/null)"
  expect_station_running "$kind containers"
  expect_registry_refuses "$kind after"
done
case_end

case_begin damaged_archives_leave_the_station_running
before=$(station_instances)
saved_before=$(md5sum <"$SAVED")
head -c $(($(stat -c %s "$WORK/docker.tar") / 2)) "$WORK/docker.tar" >"$WORK/truncated.tar"
archive_edit "$WORK/docker.tar" "$WORK/phantom.tar" \
  'kiv["images"].append({"reference": "127.0.0.2/kiv/not-there:1", "digest": "sha256:" + "0" * 64})'
archive_edit "$WORK/docker.tar" "$WORK/extratag.tar" 'engine[0]["RepoTags"].append("127.0.0.2/kiv/evil:1")'
archive_edit "$WORK/docker.tar" "$WORK/duptag.tar" 'engine.append(dict(engine[0]))'
# Members the engine's reader could take differently from the check, appended behind the sound
# ones.
archive_append() {
  cp "$WORK/docker.tar" "$WORK/$1.tar"
  python3 - "$WORK/$1.tar" "$2" "$3" <<'PY'
import io, sys, tarfile
path, name, kind = sys.argv[1:]
with tarfile.open(path, "a", format=tarfile.GNU_FORMAT) as t:
    info = tarfile.TarInfo(name)
    data = b'[{"Config":"evil.json","RepoTags":["127.0.0.2/redis:8"],"Layers":[]}]'
    info.size = len(data)
    info.type = kind.encode()
    t.addfile(info, io.BytesIO(data))
PY
}
archive_append dupmember manifest.json 0
archive_append dotdot x/../manifest.json 0
archive_append unknowntype hidden Z
# Named .tar, read as the gzip it is.
head -c $(($(stat -c %s "$WORK/docker.tar.gz") / 2)) "$WORK/docker.tar.gz" >"$WORK/truncgz.tar"
for archive in truncated:"cannot be read: it ends inside" \
  truncgz:"cannot be read: the gzip stream is cut short" \
  phantom:"image 127.0.0.2/kiv/not-there:1 is not in the archive" \
  extratag:"the archive tags 127.0.0.2/kiv/evil:1, which its manifest does not list" \
  duptag:"twice" \
  dupmember:"the member manifest.json comes twice" \
  dotdot:"the member x/../manifest.json has an absolute name or a \"..\" part" \
  unknowntype:"the member hidden is a member of the unknown type 'Z'"; do
  why=${archive#*:}
  archive=${archive%%:*}
  installer update --images "$WORK/$archive.tar"
  expect_eq "$archive exit status" 1 "$RC"
  expect_contains "$archive named" "$(grep -h ERROR "$CASE_DIR/log")" "$why"
  expect_contains "$archive refused" "$(console)" "✘ checking the image archive $WORK/$archive.tar"
  expect_not_contains "$archive nothing stopped" "$(console)" "stopping old containers"
  expect_same_instances "$archive same containers" "$before"
  expect_eq "$archive saved installation unchanged" "$saved_before" "$(md5sum <"$SAVED")"
  expect_station_running "$archive containers"
done
case_end

# An archive rebuilt to agree with itself passes every check of its own; only the digest carried
# from the saving host tells it from the real one, and it is compared before anything else.
case_begin archives_that_differ_from_the_pin_are_refused
before=$(station_instances)
archive_edit "$WORK/docker.tar" "$WORK/rebuilt.tar" 'pass'
pin=$(cut -d' ' -f1 "$WORK/docker.tar.sha256")
for run in rebuilt:"$pin" docker:"$(printf '0%.0s' $(seq 64))"; do
  archive=${run%%:*}
  run_kiv "$KIV_INSTALLER" update --images "$WORK/$archive.tar" --images-sha256 "${run#*:}"
  expect_eq "$archive exit status" 1 "$RC"
  expect_contains "$archive refused" "$(grep -h ERROR "$CASE_DIR/log")" \
    "given with --images-sha256: it is not the archive that was saved"
  expect_not_contains "$archive not read" "$(grep -h ERROR "$CASE_DIR/log")" "cannot be read"
  expect_same_instances "$archive same containers" "$before"
done
case_end

# Files root must not read are refused at once, before the station lock: a FIFO would otherwise
# hold the run (the outer timeout only tells a hang from a refusal).
case_begin unsafe_files_are_refused_before_anything_else
before=$(station_instances)
ln -s "$WORK/docker.tar" "$WORK/link.tar"
mkfifo "$WORK/fifo.tar"
cp "$WORK/docker.tar" "$WORK/writable.tar" && chmod o+w "$WORK/writable.tar"
for file in link:"it is a symbolic link" fifo:"it is a FIFO, not a regular file" \
  writable:"it can be written by its group or by others"; do
  why=${file#*:}
  file=${file%%:*}
  run_kiv timeout 120 "$KIV_INSTALLER" update --images "$WORK/$file.tar"
  expect_eq "$file exit status" 1 "$RC"
  expect_contains "$file named" "$(console; cat "$CASE_DIR/log" 2>/dev/null)" \
    "the image archive $WORK/$file.tar is refused: $why"
  expect_not_contains "$file not checked" "$(console)" "checking the image archive"
  expect_same_instances "$file same containers" "$before"
done
case_end

# An archive without Redis: the registry must give it, or nothing of the station is touched.
# Redis's configuration goes too: a member no listed image needs is refused.
archive_edit "$WORK/docker.tar" "$WORK/partial.tar" '
kiv["images"] = [i for i in kiv["images"] if i["reference"] != "127.0.0.2/redis:8"]
gone = [e["Config"] for e in engine if "127.0.0.2/redis:8" in (e.get("RepoTags") or [])]
engine[:] = [e for e in engine if "127.0.0.2/redis:8" not in (e.get("RepoTags") or [])]
members[:] = [m for m in members if m.name not in gone]'

case_begin partial_archive_without_the_registry_stops_before_touching
before=$(station_instances)
docker rmi -f "$REGISTRY/redis:8" >/dev/null 2>&1
installer update --images "$WORK/partial.tar"
expect_eq "exit status" 1 "$RC"
expect_contains "named" "$(console)" "$REGISTRY/redis:8 is not in the image archive, pulling it"
expect_contains "pull failed" "$(grep -h ERROR "$CASE_DIR/log")" "cannot download image $REGISTRY/redis:8"
expect_not_contains "nothing stopped" "$(console)" "stopping old containers"
# Redis runs an image whose tag the case removed: the states are in the comparison.
expect_same_instances "same containers" "$before"
case_end

case_begin partial_archive_pulls_what_it_lacks_from_the_registry
registry_open
installer update --images "$WORK/partial.tar"
expect_eq "exit status" 0 "$RC"
expect_contains "named" "$(console)" "⚠️ $REGISTRY/redis:8 is not in the image archive, pulling it"
expect_contains "others loaded" "$(console)" "✓ $REGISTRY/kiv/asset-cleaner:26.8.1 loaded from the archive"
expect_eq "last line" "✓ installation finished" "$(console | grep -v '^[[:space:]]*$' | tail -n 1 | sed 's/^ *//')"
expect_station_running "containers"
case_end

case_begin update_with_an_archive_of_new_tags
# A Redis image of its own content under a new tag, in the registry for the save only.
ctr=$(docker create "$REGISTRY/redis:8")
docker commit --change "LABEL kiv.e2e.images=new" "$ctr" "$NEW_REF" >/dev/null
docker rm "$ctr" >/dev/null
curl -sf --unix-socket /var/run/docker.sock -X POST \
  -H "X-Registry-Auth: $(registry_auth "$(registry_user)" "$(registry_password)")" \
  "http://d/v1.41/images/$REGISTRY/redis/push?tag=$NEW_TAG" >"$CASE_DIR/push" ||
  flunk "cannot push $NEW_REF"
installer images save "$WORK/new.tar" --set "redis.image.tag=$NEW_TAG"
expect_eq "save exit status" 0 "$RC"
expect_contains "new tag saved" "$(archive_refs "$WORK/new.tar")" "$NEW_REF"
new_id=$(docker image inspect -f '{{.Id}}' "$NEW_REF")
[ -n "$new_id" ] || flunk "no id of $NEW_REF"
docker rmi -f "$NEW_REF" >/dev/null 2>&1
docker image inspect "$NEW_REF" >/dev/null 2>&1 && flunk "$NEW_REF is still in the engine"
registry_close
expect_registry_refuses "stopped before the update"
installer update --images "$WORK/new.tar" --set "redis.image.tag=$NEW_TAG"
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_contains "loaded" "$(console)" "✓ $NEW_REF loaded from the archive"
expect_registry_refuses "stopped after the update"
expect_station_running "containers"
expect_eq "redis runs the new image" "$new_id" \
  "$(docker ps --filter "label=$STATION_LABEL" --filter "label=com.docker.compose.service=redis" \
    --format '{{.ID}}' | head -n 1 | xargs docker inspect -f '{{.Image}}')"
case_end

case_begin podman_install_from_the_archive_with_the_registry_stopped
# The Docker station goes; a fresh Podman host gets its images only from the archive.
station_engine_clean
rm -rf /opt/kiv
podman_station_clean
archive_refs "$WORK/podman.tar" | xargs podman rmi -f >/dev/null 2>&1
expect_registry_refuses "stopped before the install"
cp_reset
run_kiv "$KIV_SANDBOX_INSTALLER" install -t "$STATION_TOKEN" -e podman --images "$WORK/podman.tar"
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
expect_contains "loaded" "$(console)" "✓ $REGISTRY/redis:8 loaded from the archive"
expect_not_contains "nothing pulled" "$(console)" "images left to pull"
STATION_PS=podman_station_ps expect_station_running "podman containers"
expect_registry_refuses "stopped after the install"
# Podman takes the decompressed tar through its Docker-compatible load as well (its images stay:
# removing them would remove the running containers).
for kind in tar.gz tar.zst; do
  expect_registry_refuses "podman $kind before"
  run_kiv "$KIV_SANDBOX_INSTALLER" update --images "$WORK/podman.$kind"
  expect_eq "podman $kind exit status" 0 "$RC"
  expect_contains "podman $kind loaded" "$(console)" "✓ $REGISTRY/redis:8 loaded from the archive"
  expect_not_contains "podman $kind nothing pulled" "$(console)" "images left to pull"
  expect_registry_refuses "podman $kind after"
done
podman_station_clean
case_end

registry_open
finish
