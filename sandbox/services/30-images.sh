# shellcheck shell=bash
# Stand-in images: one busybox root file system (FROM scratch) tagged under every reference of
# images.list and pushed to the sandbox registry. Built once per machine: a stamp of the inputs
# and the registry's manifests decide whether anything needs doing.

IMAGES_LIST=$SANDBOX_DIR/images.list
IMAGES_STAMP=$SANDBOX_VAR/images.stamp
IMAGES_LABEL=io.kiv-sandbox.reference
IMAGES_FILLER_BYTES=$((3 * 1024 * 1024))

images_refs() { sed -e 's/#.*//' -e 's/[[:space:]]//g' "$IMAGES_LIST" | grep -v '^$'; }

images_inputs_hash() {
  {
    cat "$SANDBOX_DIR"/image/* "$IMAGES_LIST"
    echo "filler $IMAGES_FILLER_BYTES"
    registry_name
    dpkg-query -W -f='${Version}' busybox-static
  } | sha256sum | cut -c1-16
}

images_manifest_present() {
  local ref=$1
  curl -sf --max-time 5 -o /dev/null -I -u "$(registry_user):$(registry_password)" \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
    "http://$(registry_name)/v2/${ref%:*}/manifests/${ref##*:}"
}

images_all_present() {
  local ref
  while read -r ref; do
    images_manifest_present "$ref" || return 1
  done < <(images_refs)
}

images_build_base() {
  local tag=$1 ctx
  ctx=$(mktemp -d)
  local root=$ctx/rootfs
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,etc,root,var/lib/kiv-stand-in,tmp}
  cp /bin/busybox "$root/bin/busybox"
  local applet
  for applet in $(/bin/busybox --list-full); do
    [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet"
  done
  install -m 0755 "$SANDBOX_DIR/image/kiv-idle" "$root/usr/local/bin/kiv-idle"
  install -m 0755 "$SANDBOX_DIR/image/redis-server" "$root/usr/bin/redis-server"
  install -m 0755 "$SANDBOX_DIR/image/redis-cli" "$root/usr/bin/redis-cli"
  install -m 0755 "$SANDBOX_DIR/image/record-ca-update" "$root/usr/sbin/update-ca-certificates"
  install -m 0755 "$SANDBOX_DIR/image/record-ca-update" "$root/usr/bin/update-ca-trust"
  chmod 1777 "$root/tmp" "$root/var/lib/kiv-stand-in"
  printf 'root:x:0:0:root:/root:/bin/sh\nkiv:x:1010:1010:kiv:/tmp:/bin/sh\n' >"$root/etc/passwd"
  printf 'root:x:0:\nkiv:x:1010:\n' >"$root/etc/group"
  cp "$SANDBOX_DIR/image/Dockerfile" "$ctx/Dockerfile"
  DOCKER_BUILDKIT=0 $DOCKER build -q -t "$tag" "$ctx" >/dev/null
  rm -rf "$ctx"
}

start() {
  local hash registry
  hash=$(images_inputs_hash)
  registry=$(registry_name)
  if [ "$(cat "$IMAGES_STAMP" 2>/dev/null)" = "$hash" ] && images_all_present; then
    say "stand-in images present in the registry"
    return 0
  fi
  say "building stand-in images (once per machine)"
  local base=kiv-sandbox/base:$hash
  $DOCKER image inspect "$base" >/dev/null 2>&1 || images_build_base "$base"

  # The sandbox's own login lives in a private client configuration, never in root's.
  export DOCKER_CONFIG=$SANDBOX_RUN/docker-config
  mkdir -p "$DOCKER_CONFIG"
  local out
  out=$(registry_password | $DOCKER login -u "$(registry_user)" --password-stdin "$registry" 2>&1) ||
    fail "cannot log in to $registry: $out"
  # Each image also gets a layer of its own with incompressible data, so that pulling a station
  # moves and unpacks about as many bytes per image as a small real one and not only manifests.
  local ref ctx
  ctx=$(mktemp -d)
  while read -r ref; do
    head -c "$IMAGES_FILLER_BYTES" /dev/urandom >"$ctx/filler"
    printf 'FROM %s\nLABEL %s="%s"\nCOPY filler /var/lib/kiv-stand-in/filler\n' \
      "$base" "$IMAGES_LABEL" "$ref" >"$ctx/Dockerfile"
    DOCKER_BUILDKIT=0 $DOCKER build -q -t "$registry/$ref" "$ctx" >/dev/null
  done < <(images_refs)
  rm -rf "$ctx"
  images_refs | sed "s|^|$registry/|" |
    xargs -P 4 -I{} sh -c "$DOCKER push -q {} >/dev/null || { echo 'push failed: {}' >&2; exit 255; }"
  # Tests and the installer must pull from the registry, so no local copy of a reference is kept.
  images_refs | sed "s|^|$registry/|" | xargs $DOCKER rmi >/dev/null
  $DOCKER logout "$registry" >/dev/null || true
  rm -rf "$DOCKER_CONFIG"
  images_all_present || fail "stand-in images missing in the registry after the push"
  echo "$hash" >"$IMAGES_STAMP"
  say "stand-in images pushed: $(images_refs | wc -l)"
}

stop() { :; }
