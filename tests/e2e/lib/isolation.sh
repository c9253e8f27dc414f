# shellcheck shell=bash
# Isolated runs for the end-to-end suites (source, do not run).
# An isolated run gets a private mount namespace with empty tmpfs over /opt, /var/log and /tmp,
# so the host's installation and logs are never touched; /opt is a shared mount there, as the
# host's / is. A checkout may itself live under one of
# those directories (a clone in /tmp): then the suites keep their work directories and copies of
# the installers in a place the tmpfs do not cover, and the sandbox's host-tool shims, which
# run from the checkout that brought the sandbox up, are mounted back at their own path.

E2E_MASKED=(/opt /var/log /tmp)

# True when the path lies in a directory that isolated runs cover.
e2e_hidden() {
  local path masked
  path=$(realpath -m "$1")
  for masked in "${E2E_MASKED[@]}"; do
    case "$path/" in "$masked"/*) return 0 ;; esac
  done
  return 1
}

# Prints the root of the suites' work directories: the build tree's e2e directory, or, when
# isolated runs would hide that, one under /var/tmp named after the build tree.
e2e_work_root() {
  local root=${KIV_BINARY_DIR:-/tmp}/e2e
  if e2e_hidden "$root"; then
    root=/var/tmp/kiv-e2e-$(printf '%s' "$(realpath -m "$root")" | cksum | cut -d' ' -f1)
  fi
  printf '%s\n' "$root"
}

# Prints a path of the program that isolated runs can execute: its own, or that of a fresh copy
# under the work root.
e2e_visible_program() {
  local program=$1 copy
  if ! e2e_hidden "$program"; then
    printf '%s\n' "$program"
    return
  fi
  copy=$(e2e_work_root)/bin/$(basename "$program")
  mkdir -p "${copy%/*}" && cp -f "$program" "$copy" && printf '%s\n' "$copy"
}

# Prints the sandbox directory whose host-tool shims are on the sandbox PATH, when isolated runs
# would hide it (nothing otherwise, or when no sandbox is up).
e2e_hidden_sandbox_dir() {
  local shim
  for shim in /run/kiv-sandbox/bin/*; do
    [ -L "$shim" ] || continue
    shim=$(dirname "$(dirname "$(readlink -f "$shim")")")
    if e2e_hidden "$shim"; then printf '%s\n' "$shim"; fi
    return
  done
}

# Runs SCRIPT with bash in an isolated run, with ARGS as its positional parameters:
#   e2e_isolated SCRIPT ARGS...
# The tmpfs have the modes those directories have on a host (0755, 0755, 1777).
e2e_isolated() {
  local script=$1 keep
  shift
  keep=$(e2e_hidden_sandbox_dir)
  unshare -m --propagation private -- bash -c '
    keep=$1 script=$2
    shift 2
    # An open directory survives the tmpfs above it and can be mounted back at its path.
    if [ -n "$keep" ]; then exec 3<"$keep" || exit 125; fi
    mount -t tmpfs -o mode=0755 kiv-opt /opt &&
      mount -t tmpfs -o mode=0755 kiv-log /var/log &&
      mount -t tmpfs -o mode=1777 kiv-tmp /tmp || exit 125
    # On a host the installation lies on a shared mount (systemd makes / shared at boot), and the
    # installer refuses one that is not.
    mount --make-shared /opt || exit 125
    if [ -n "$keep" ]; then
      mkdir -p "$keep" && mount --no-canonicalize --bind /proc/self/fd/3 "$keep" || exit 125
      exec 3<&-
    fi
    bash -c "$script" _ "$@"
  ' _ "$keep" "$script" "$@"
}
