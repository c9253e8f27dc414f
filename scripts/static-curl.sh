#!/usr/bin/env bash
# The static libcurl of the release build: Debian's own curl source (the version of the installed
# libcurl4-openssl-dev, so the headers the program compiles against are the library's), built
# with HTTP, HTTPS, Unix sockets and proxies and nothing else, on OpenSSL and zlib.
# It builds it unless the one in place matches version and options, and points
# /var/lib/kiv-installer-dev/curl-static (include/, lib/), which the release build links, at it.
# Built once per machine into /var/lib/kiv-installer-dev; the downloaded source is kept there
# too, so a rebuild (other options) needs no network.
#   static-curl.sh           builds it unless the one in place will do
#   static-curl.sh --check   exits 0 when the one in place will do, 1 otherwise; changes nothing
set -euo pipefail
. "$(dirname "$0")/lib/steps.sh"

DEV_DIR=/var/lib/kiv-installer-dev
CURL_DIR=$DEV_DIR/curl
# What the release build links: a symbolic link to the stamped build in use.
CURL_CURRENT=$DEV_DIR/curl-static
# deb-src entries of the host's own Debian suites, in a directory only this script reads, so
# the host's apt configuration stays as it is.
SRC_APT=$DEV_DIR/apt-debian-src

# Everything the program does not use is left out: other protocols, HTTP/2 and /3, compression
# other than gzip, IDN, the public suffix list, cookies, authentication other than Basic.
CURL_OPTIONS=(
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DBUILD_SHARED_LIBS=OFF
  -DBUILD_CURL_EXE=OFF
  -DBUILD_TESTING=OFF
  -DHTTP_ONLY=ON
  -DCURL_USE_OPENSSL=ON
  -DCURL_ZLIB=ON
  -DCURL_BROTLI=OFF
  -DCURL_ZSTD=OFF
  -DUSE_NGHTTP2=OFF
  -DUSE_NGTCP2=OFF
  -DUSE_QUICHE=OFF
  -DUSE_LIBIDN2=OFF
  -DCURL_USE_LIBPSL=OFF
  -DCURL_USE_LIBSSH2=OFF
  -DCURL_USE_LIBSSH=OFF
  -DCURL_USE_GSSAPI=OFF
  -DENABLE_ARES=OFF
  -DENABLE_THREADED_RESOLVER=ON
  -DENABLE_UNIX_SOCKETS=ON
  -DENABLE_WEBSOCKETS=OFF
  -DCURL_DISABLE_LDAP=ON
  -DCURL_DISABLE_LDAPS=ON
  -DCURL_DISABLE_ALTSVC=ON
  -DCURL_DISABLE_HSTS=ON
  -DCURL_DISABLE_COOKIES=ON
  -DCURL_DISABLE_CRYPTO_AUTH=ON
  -DCURL_DISABLE_NTLM=ON
  -DCURL_DISABLE_DOH=ON
  -DCURL_DISABLE_MIME=ON
  -DCURL_DISABLE_NETRC=ON
  -DCURL_DISABLE_PROGRESS_METER=ON
  # Debian's locations; the program itself looks for the bundle of other distributions.
  -DCURL_CA_BUNDLE=/etc/ssl/certs/ca-certificates.crt
  -DCURL_CA_PATH=/etc/ssl/certs
)

installed_version() {
  dpkg-query -W -f='${Status} ${Version}' "$1" 2>/dev/null | sed -n 's/^install ok installed //p' ||
    true
}

curl_version() {
  local v
  v=$(installed_version libcurl4-openssl-dev)
  [ -n "$v" ] || { echo "static-curl: libcurl4-openssl-dev is not installed" >&2; exit 1; }
  printf '%s\n' "$v"
}

curl_stamp() {
  { curl_version; printf '%s\n' "${CURL_OPTIONS[@]}"; } | sha256sum | cut -c1-16
}

src_apt() {
  apt-get -o Dir::Etc::sourcelist="$SRC_APT/sources.list" -o Dir::Etc::sourceparts="$SRC_APT/none.d" \
    -o Dir::State::Lists="$SRC_APT/lists" \
    -o Dir::Cache::pkgcache="$SRC_APT/pkgcache.bin" \
    -o Dir::Cache::srcpkgcache="$SRC_APT/srcpkgcache.bin" "$@"
}

# Downloads the source package once; later builds of the same version use the kept files.
fetch_source() {
  local version=$1
  local dest=$CURL_DIR/src/$version
  if [ -f "$dest/.complete" ]; then
    return
  fi
  mkdir -p "$SRC_APT/lists/partial" "$SRC_APT/none.d"
  apt-get indextargets --format '$(TARGET_OF) $(REPO_URI) $(RELEASE)' |
    awk '$1 == "deb" { print $2, $3 }' | sort -u |
    while read -r uri suite; do
      echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main"
    done >"$SRC_APT/sources.list"
  [ -s "$SRC_APT/sources.list" ] || { echo "static-curl: no Debian entry in the host's apt sources" >&2; exit 1; }
  src_apt update
  rm -rf "$dest"
  mkdir -p "$dest"
  (cd "$dest" && src_apt source --download-only "curl=$version")
  touch "$dest/.complete"
}

# The stamped build for the installed libcurl and these options, when it is in place.
current_build() {
  local version stamp prefix
  version=$(installed_version libcurl4-openssl-dev)
  [ -n "$version" ] || return 1
  stamp=$(curl_stamp)
  prefix=$CURL_DIR/$version-$stamp
  [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ] || return 1
  printf '%s\n' "$prefix"
}

build() {
  local version stamp prefix src
  if prefix=$(current_build); then
    ln -sfn "$prefix" "$CURL_CURRENT"
    return
  fi
  step "building libcurl from Debian's source"
  version=$(curl_version)
  stamp=$(curl_stamp)
  prefix=$CURL_DIR/$version-$stamp
  echo "static-curl: building libcurl $version (once per machine)"
  fetch_source "$version"
  work=$(mktemp -d "$CURL_DIR/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  src=$work/src
  # apt checked the files against the signed index; dpkg-source's own signature check would want
  # Debian's keyring package, so its warning goes to the log with the rest.
  dpkg-source -x "$CURL_DIR/src/$version"/curl_*.dsc "$src" >"$work/unpack.log" 2>&1 ||
    { cat "$work/unpack.log" >&2; exit 1; }
  # Debian's last two patches turn the tree into its GnuTLS and NSS flavours; the OpenSSL
  # flavour is the tree without them.
  (cd "$src" && patch -R -s -p1 <debian/patches/99_nss.patch &&
    patch -R -s -p1 <debian/patches/90_gnutls.patch)
  cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix.new" \
    "${CURL_OPTIONS[@]}" >"$work/configure.log" ||
    { tail -n 30 "$work/configure.log" >&2; exit 1; }
  cmake --build "$work/build" -j"$(nproc)" >"$work/build.log" ||
    { tail -n 30 "$work/build.log" >&2; exit 1; }
  rm -rf "$prefix.new"
  cmake --install "$work/build" >/dev/null
  [ -f "$prefix.new/lib/libcurl.a" ] || { echo "static-curl: no libcurl.a was installed" >&2; exit 1; }
  # The features the build ended up with, to read back when in doubt.
  grep -E '^-- (Enabled|Protocols|Features)' "$work/configure.log" >"$prefix.new/features.txt" || true
  echo "$stamp" >"$prefix.new/.stamp"
  rm -rf "$prefix"
  mv "$prefix.new" "$prefix"
  ln -sfn "$prefix" "$CURL_CURRENT"
  # Builds of other versions or options are of no further use.
  find "$CURL_DIR" -mindepth 1 -maxdepth 1 -type d ! -name src ! -path "$prefix" \
    ! -name 'build.*' -exec rm -rf {} +
}

if [ "${1:-}" = --check ]; then
  if current_build >/dev/null && [ -e "$CURL_CURRENT" ]; then exit 0; fi
  exit 1
fi
mkdir -p "$CURL_DIR"
build
