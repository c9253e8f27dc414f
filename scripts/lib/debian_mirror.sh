# shellcheck shell=bash
# The URI of the host's own Debian entry, so that everything fetched besides (Debian 13 packages,
# Debian 13 and bare Debian 12 root file systems) comes from the same mirror. Empty when the host
# has no Debian entry.
debian_mirror() {
  local codename
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  # shellcheck disable=SC2016 # apt's own $(...) placeholders, not the shell's
  apt-get indextargets --format '$(TARGET_OF) $(RELEASE) $(REPO_URI)' |
    awk -v c="$codename" '$1 == "deb" && $2 == c { print $3; exit }'
}
