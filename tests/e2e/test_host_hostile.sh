#!/usr/bin/env bash
# The station host against a hostile local user and a hostile container. A real unprivileged
# user made for this suite, and the application user id 1010 (what a station container runs as),
# attack what root does on the host: links swapped into the identity directory while a synthetics
# install writes it, links, a hard link, a FIFO and foreign files among the run logs before a
# support bundle, run log names taken before an install, a render directory others can write,
# a link in place of the location file, and a planted scratch base before a check. Each attack leaves /etc/shadow and the planted files as they were and keeps foreign
# bytes out of the bundle; the install goes on or stops with a clear line, and the station
# installs once the attack is lifted. The user, the planted files and the host go back at the end.
# needs: sandbox
set -uo pipefail

: "${KIV_INSTALLER:?path of the built kiv-installer}"
. "${KIV_SOURCE_DIR:?source directory}/tests/e2e/lib/station_helpers.sh"

HOSTILE=kiv-e2e-hostile
APP_UID=1010
ID=/opt/kiv/identity
# A root-only file whose bytes must never leave it.
SECRET=/root/kiv-e2e-hostile-secret
SECRET_MARK=kiv-e2e-root-only-3f9c1a
RENDER=""
LOOP_PID=""
SHADOW_COPY=""
SHADOW_OWNER=$(stat -c '%u:%g' /etc/shadow)
SHADOW_MODE=$(stat -c '%a' /etc/shadow)

shadow_state() { stat -c '%u:%g %a' /etc/shadow; sha256sum </etc/shadow; }
as_hostile() { setpriv --reuid="$HOSTILE" --regid="$(id -g "$HOSTILE")" --clear-groups "$@"; }
as_app() { setpriv --reuid="$APP_UID" --regid="$APP_UID" --clear-groups "$@"; }
stop_loop() {
  if [ -n "$LOOP_PID" ]; then
    kill "$LOOP_PID" 2>/dev/null
    wait "$LOOP_PID" 2>/dev/null
    LOOP_PID=""
  fi
}
# Removes what the suite planted in /tmp: the hostile user's files, the hard link and the
# stand-ins for real run logs.
remove_planted() {
  find /tmp -maxdepth 1 -name 'kiv-installer-*' -user "$HOSTILE" -delete 2>/dev/null
  rm -f /tmp/kiv-installer-2099.*.log /tmp/kiv-installer-2098.01.0?-00.00.00-real.log
}

hostile_end() {
  stop_loop
  remove_planted
  rm -f "$SECRET"
  [ -z "$RENDER" ] || rm -rf "$RENDER" "$RENDER-elsewhere" "$RENDER-link" "$RENDER-hostile"
  # Whatever an attack managed, /etc/shadow ends as it began (the same inode, written in place).
  if [ -s "$SHADOW_COPY" ] && ! cmp -s "$SHADOW_COPY" /etc/shadow; then
    echo "warning: /etc/shadow changed during the suite; put back" >&2
    cat "$SHADOW_COPY" >/etc/shadow
  fi
  rm -f "$SHADOW_COPY"
  chown "$SHADOW_OWNER" /etc/shadow
  chmod "$SHADOW_MODE" /etc/shadow
  userdel "$HOSTILE" >/dev/null 2>&1
  station_suite_end
}

station_suite_begin
trap hostile_end EXIT
userdel "$HOSTILE" >/dev/null 2>&1
useradd --system --no-create-home --shell /usr/sbin/nologin "$HOSTILE" ||
  { echo "cannot create the user $HOSTILE" >&2; exit 1; }
( umask 077 && echo "$SECRET_MARK" >"$SECRET" )
SHADOW_COPY=$(umask 077 && mktemp /root/kiv-e2e-shadow.XXXXXX)
cat /etc/shadow >"$SHADOW_COPY"
SHADOW_BEFORE=$(shadow_state)
SHADOW_LINE=$(head -n 1 /etc/shadow)
expect_shadow_untouched() { expect_eq "$1: /etc/shadow's owner, mode and bytes" "$SHADOW_BEFORE" "$(shadow_state)"; }
station_engine_clean
rm -rf /opt/kiv

# A container running as the application user has the identity directory mounted: it swaps each
# temporary file and each written file for a link to /etc/shadow, as fast as it can, while the
# installer writes them and reads them back.
case_begin identity_links_swapped_in_during_a_synthetics_install
cp_reset
# Started directly (not through as_app, whose subshell would be the job): $! is the attacker.
# Each swap it made is a line of its output, which root's shell opened for it.
# shellcheck disable=SC2016 # expanded by the attacker's shell
setpriv --reuid="$APP_UID" --regid="$APP_UID" --clear-groups nice -n 19 bash -c '
  while :; do
    for f in "$1"/.*.pem.?????? "$1"/key.pem "$1"/cert.pem "$1"/ca.pem; do
      if [ -f "$f" ] && [ ! -L "$f" ]; then
        ln -sfn /etc/shadow "$f.swap" 2>/dev/null && mv -Tf "$f.swap" "$f" 2>/dev/null &&
          echo "swapped $f"
      fi
    done
  done' attacker "$ID" >"$CASE_DIR/swaps" 2>&1 &
LOOP_PID=$!
installer install -t "$STATION_TOKEN" -e docker --synthetics -o sandbox-ott
# The attack was on while the installer ran: it swapped at least once before the run ended, and
# it still ran when it was stopped.
swaps=$(grep -c '^swapped ' "$CASE_DIR/swaps")
[ "$swaps" -ge 1 ] || flunk "the attacker swapped nothing while the installer ran"
pid_alive "$LOOP_PID" || flunk "the attacker ended before the installer did: $(tail -n 3 "$CASE_DIR/swaps")"
stop_loop
expect_shadow_untouched "after the attack"
case "$RC" in
  0) ;;
  1) expect_contains "stopped on the link" "$(cat "$CASE_DIR/log")" ": a link" ;;
  *) flunk "exit status $RC" ;;
esac
expect_not_contains "no line of /etc/shadow in the log" "$(cat "$CASE_DIR/log")" "$SHADOW_LINE"
# Lifted: a fresh identity, the same token again.
rm -rf "$ID"
cp_reset
installer install -t "$STATION_TOKEN" -e docker --synthetics -o sandbox-ott
expect_eq "install without the attack" 0 "$RC"
expect_station_running "containers"
for f in key.pem cert.pem ca.pem; do
  expect_eq "$f owner" "$APP_UID:$APP_UID regular file" "$(stat -c '%u:%g %F' "$ID/$f")"
done
expect_file_mode "identity key" "$ID/key.pem" 600
expect_shadow_untouched "after the install"
case_end

# Before a bundle: the hostile user fills /tmp with newer-looking run logs (its own files, a FIFO,
# a link to a root-only file), root's hard link to that file stands where the links protection
# is off, and the application user puts a link in place of the identity certificate.
case_begin bundle_leaves_out_planted_files
# Stand-ins for root's own run logs, dated after any real run on this host.
for i in 1 2 3 4; do
  f=/tmp/kiv-installer-2098.01.0$i-00.00.00-real.log
  ( umask 077 && echo "real run $i" >"$f" )
done
for i in 1 2 3 4 5 6; do
  as_hostile sh -c "echo planted-by-$HOSTILE >/tmp/kiv-installer-2099.01.0$i-00.00.00.log"
done
as_hostile mkfifo /tmp/kiv-installer-2099.02.01-00.00.00.log
as_hostile ln -s "$SECRET" /tmp/kiv-installer-2099.02.02-00.00.00.log
ln "$SECRET" /tmp/kiv-installer-2099.02.03-00.00.00.log
cp -a "$ID/cert.pem" "$CASE_DIR/cert.pem"
as_app ln -sfn /etc/shadow "$ID/cert.pem.swap" && as_app mv -Tf "$ID/cert.pem.swap" "$ID/cert.pem"
# The plants are what the case says, or the bundle's checks below would test nothing.
# path | owner, type, link count, link target ("-" for none)
hostile_uid=$(id -u "$HOSTILE")
while IFS='|' read -r path want; do
  expect_eq "planted $path" "$want" "$(stat -c '%u %F %h' "$path" 2>&1) $(readlink "$path" || echo -)"
done <<PLANTS
/tmp/kiv-installer-2099.01.06-00.00.00.log|$hostile_uid regular file 1 -
/tmp/kiv-installer-2099.02.01-00.00.00.log|$hostile_uid fifo 1 -
/tmp/kiv-installer-2099.02.02-00.00.00.log|$hostile_uid symbolic link 1 $SECRET
/tmp/kiv-installer-2099.02.03-00.00.00.log|0 regular file 2 -
$ID/cert.pem|$APP_UID symbolic link 1 /etc/shadow
PLANTS
run_kiv timeout 300 "$KIV_INSTALLER" support-bundle "$CASE_DIR/bundle.tar.gz"
# Never cp onto the link: cp writes through a link it copies onto.
cp -a --remove-destination "$CASE_DIR/cert.pem" "$ID/cert.pem"
expect_eq "exit status (124: hung)" 0 "$RC"
mkdir "$CASE_DIR/x"
expect_ok "unpacked by tar" tar -xzf "$CASE_DIR/bundle.tar.gz" -C "$CASE_DIR/x"
manifest=$(cat "$CASE_DIR/x/kiv-support/MANIFEST.txt" 2>/dev/null)
expect_contains "certificate link left out" "$manifest" "left out $ID/cert.pem: a link"
for i in 1 2 3 4; do
  expect_contains "real run log $i kept" "$manifest" "kiv-installer-2098.01.0$i-00.00.00-real.log"
done
expect_not_contains "no planted name" "$manifest" "2099"
hits=$(grep -rlaF -e "planted-by-$HOSTILE" -e "$SECRET_MARK" -e "$SHADOW_LINE" "$CASE_DIR/x")
expect_eq "no foreign bytes in the bundle" "" "$hits"
expect_eq "planted file unchanged" "planted-by-$HOSTILE" "$(cat /tmp/kiv-installer-2099.01.01-00.00.00.log)"
expect_eq "secret unchanged" "$SECRET_MARK 2" "$(cat "$SECRET") $(stat -c %h "$SECRET")"
expect_shadow_untouched "after the bundle"
remove_planted
case_end

# The run log's name is the start time to the second: the hostile user takes the next seconds'
# names first, some as files of its own, some as links to a root-only file.
case_begin run_log_names_taken_before_an_install
cp_reset
now=$(date +%s)
for ((t = now; t < now + 10; t++)); do
  f=/tmp/kiv-installer-$(date -d "@$t" +%Y.%m.%d-%H.%M.%S).log
  if ((t % 2)); then as_hostile ln -s "$SECRET" "$f"; else as_hostile sh -c "echo planted >$f"; fi
done
"$KIV_INSTALLER" install -t "$STATION_TOKEN" -e docker --synthetics >"$CASE_DIR/out" 2>&1
RC=$?
expect_eq "exit status" 0 "$RC"
expect_eq "last line" "✓ installation finished" "$(last_line)"
used=$(console | sed -n "s/.*this run's detailed log is \(\/tmp\/kiv-installer-[^ ]*\.log\).*/\1/p" | head -n 1)
expect_contains "console names the log used" "$used" /tmp/kiv-installer-
expect_eq "log used: root's, 0600" "0:0 600 regular file" "$(stat -c '%u:%g %a %F' "$used" 2>&1)"
[ -s "$used" ] && mv "$used" "$CASE_DIR/log"
expect_eq "secret unchanged" "$SECRET_MARK" "$(cat "$SECRET")"
for ((t = now; t < now + 10; t++)); do
  f=/tmp/kiv-installer-$(date -d "@$t" +%Y.%m.%d-%H.%M.%S).log
  if ((t % 2)); then
    expect_eq "$f still the user's link" "$HOSTILE $SECRET" "$(stat -c %U "$f") $(readlink "$f")"
  else
    expect_eq "$f unchanged" "$HOSTILE planted" "$(stat -c %U "$f") $(cat "$f")"
  fi
done
expect_shadow_untouched "after the install"
remove_planted
case_end

# --render-only writes secrets as root into a directory the operator names: one others can write
# in is refused, a link below it is not followed, and a file planted there gets the install's mode.
case_begin render_directory_others_can_write
RENDER=$(mktemp -d /var/tmp/kiv-e2e-hostile-render.XXXXXX)
mkdir "$RENDER-elsewhere"
cp_reset
for how in "root:root 777" "$HOSTILE: 755"; do
  chown "${how% *}" "$RENDER"
  chmod "${how#* }" "$RENDER"
  installer update --render-only "$RENDER"
  expect_eq "$how: exit status" 1 "$RC"
  expect_contains "$how: refused" "$(console)" "$RENDER must be owned by root and writable only by root"
  expect_none "$how: nothing written" ls -A "$RENDER"
done
chown root:root "$RENDER"
chmod 755 "$RENDER"
echo planted >"$RENDER/docker-compose.yaml"
chown "$HOSTILE:" "$RENDER/docker-compose.yaml"
chmod 666 "$RENDER/docker-compose.yaml"
ln -s "$RENDER-elsewhere" "$RENDER/seleniumProxy"
installer update --render-only "$RENDER"
expect_eq "link below: exit status" 1 "$RC"
expect_contains "link below: refused" "$(console)" "$RENDER/seleniumProxy is a link or no directory"
expect_none "nothing through the link" ls -A "$RENDER-elsewhere"
rm "$RENDER/seleniumProxy"
installer update --render-only "$RENDER"
expect_eq "exit status" 0 "$RC"
expect_eq "compose file: the install's owner and mode" "0:0 640" \
  "$(stat -c '%u:%g %a' "$RENDER/docker-compose.yaml")"
expect_file_mode "env file" "$RENDER/.env" 640
expect_file_mode "browsers file" "$RENDER/seleniumProxy/browsers.json" 644
# The directory named a link (aimed at a root-only directory), or in a folder the user owns.
ln -s "$RENDER-elsewhere" "$RENDER-link"
mkdir "$RENDER-hostile"
chown "$HOSTILE:" "$RENDER-hostile"
as_hostile ln -s "$RENDER-elsewhere" "$RENDER-hostile/render"
expect_eq "plants in place" "$RENDER-elsewhere $RENDER-elsewhere $HOSTILE" \
  "$(readlink "$RENDER-link") $(readlink "$RENDER-hostile/render") $(stat -c %U "$RENDER-hostile")"
installer update --render-only "$RENDER-link"
expect_eq "link: exit status" 1 "$RC"
expect_contains "link: refused" "$(console)" "$RENDER-link is a link or no directory"
installer update --render-only "$RENDER-hostile/render"
expect_eq "user's folder: exit status" 1 "$RC"
expect_contains "user's folder: refused" "$(console)" \
  "the folder $RENDER-hostile above it must be owned by root and writable only by root"
expect_eq "nothing through the links" "" "$(ls -A "$RENDER-elsewhere")"
expect_shadow_untouched "after the renders"
case_end

# A CA folder that the hostile user owns, or a system tree, is never mounted into the station.
case_begin ca_directory_others_control
CAS=$(mktemp -d /var/tmp/kiv-e2e-hostile-cas.XXXXXX)
chown "$HOSTILE:" "$CAS"
as_hostile sh -c "echo planted >$CAS/planted.crt"
expect_eq "plant in place" "$HOSTILE planted" "$(stat -c %U "$CAS") $(cat "$CAS/planted.crt")"
for dir in "$CAS" /etc; do
  installer update --set "global.caDirectory=$dir"
  expect_eq "$dir: exit status" 1 "$RC"
  expect_contains "$dir: refused" "$(console)" "global.caDirectory cannot be mounted: "
  expect_not_contains "$dir: not in the compose file" "$(cat /opt/kiv/docker-compose.yaml)" "$dir:"
  expect_not_contains "$dir: not saved" "$(cat /opt/kiv/kiv.json)" "caDirectory"
done
rm -rf "$CAS"
expect_station_running "the station as it was"
# The refused values were not saved: a plain update does not meet them again.
installer update
expect_eq "a plain update after: exit status" 0 "$RC"
case_end

# The scratch base of a check is planted before the run: a link to a folder the hostile user
# owns, then a folder the station's user owns. The check refuses it and writes nothing there.
case_begin scratch_base_planted_before_a_check
BASE=/run/kiv-installer
[ ! -e "$BASE" ] || mv -T "$BASE" "$CASE_DIR/base-kept"
THEIRS=$(mktemp -d /var/tmp/kiv-e2e-hostile-base.XXXXXX)
chown "$HOSTILE:" "$THEIRS"
refused="$BASE must be a directory owned by root and writable only by root"
ln -s "$THEIRS" "$BASE"
expect_eq "link: plant in place" "$THEIRS $HOSTILE" "$(readlink "$BASE") $(stat -Lc %U "$BASE")"
installer install --check
expect_eq "link: exit status" 1 "$RC"
expect_contains "link: refused" "$(console)" "$refused"
rm "$BASE"
mkdir -m 0700 "$BASE"
chown "$APP_UID:$APP_UID" "$BASE"
expect_eq "folder: plant in place" "$APP_UID 700" "$(stat -c '%u %a' "$BASE")"
installer install --check
expect_eq "folder: exit status" 1 "$RC"
expect_contains "folder: refused" "$(console)" "$refused"
expect_eq "nothing written in the planted places" "" "$(ls -A "$THEIRS"; ls -A "$BASE")"
rm -rf "$BASE" "$THEIRS"
[ ! -e "$CASE_DIR/base-kept" ] || mv -T "$CASE_DIR/base-kept" "$BASE"
installer install --check
expect_eq "lifted: the check runs (0 or 2)" 1 "$(( RC == 0 || RC == 2 ))"
case_end

# A container with the identity directory mounted leaves a huge sparse CA bundle: root refuses
# it instead of reading it whole.
case_begin identity_ca_bundle_made_huge
cp -a "$ID/ca.pem" "$CASE_DIR/ca.pem"
as_app truncate -s 64G "$ID/ca.pem"
expect_eq "plant in place" "$APP_UID $((64 << 30))" "$(stat -c '%u %s' "$ID/ca.pem")"
installer update
expect_eq "exit status" 1 "$RC"
expect_contains "refused" "$(console)" "$ID/ca.pem: larger than 1 MiB"
cp -a --remove-destination "$CASE_DIR/ca.pem" "$ID/ca.pem"
expect_station_running "the station as it was"
case_end

# The station's user puts a link in place of the location file: root refuses to read it, and only
# what needs the location stops; status, stop, a bundle and uninstall go on, warning of the file.
case_begin location_file_replaced_by_the_station_user
LOC=$ID/location.txt
as_app ln -sfn /etc/shadow "$LOC.swap" && as_app mv -Tf "$LOC.swap" "$LOC"
expect_eq "plant in place" "$APP_UID /etc/shadow" "$(stat -c %u "$LOC") $(readlink "$LOC")"
refused="cannot read the location identity file: $LOC"
installer update
expect_eq "update: exit status" 1 "$RC"
expect_contains "update: stopped on the file" "$(console)" "$refused"
# status judges the station too (Redis's health check may still be starting): it must go on and
# list the station; the others must succeed. Each warns, on the console or in its log (a status
# that ends with an error shows that last).
for args in status stop "support-bundle $CASE_DIR/bundle.tar.gz" uninstall; do
  # shellcheck disable=SC2086
  installer $args
  if [ "$args" = status ]; then
    expect_contains "status: went on" "$(console)" "installed: yes"
  else
    expect_eq "$args: exit status" 0 "$RC"
  fi
  expect_contains "$args: warns of the file" "$(console; cat "$CASE_DIR/log")" "$refused"
done
expect_eq "no station left" 0 "$(station_count)"
expect_shadow_untouched "after the location file"
case_end

finish
