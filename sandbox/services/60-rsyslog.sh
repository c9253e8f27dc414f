# shellcheck shell=bash
# System log: Debian's rsyslogd with the host's /etc/rsyslog.conf (which includes /etc/rsyslog.d),
# listening on /dev/log, where Docker's syslog log driver sends container output.
# unit: rsyslog

RSYSLOG_PIDFILE=/run/rsyslogd.pid

rsyslog_running() { pid_alive "$(pid_of_file "$RSYSLOG_PIDFILE" rsyslogd)" && [ -S /dev/log ]; }

start() {
  if rsyslog_running; then
    owns rsyslog || say "rsyslogd already runs: reusing it"
    return 0
  fi
  rm -f "$RSYSLOG_PIDFILE"
  spawn rsyslog /usr/sbin/rsyslogd -n -i "$RSYSLOG_PIDFILE"
  own rsyslog
  wait_until 15 rsyslog_running || fail "rsyslogd did not start (see $SANDBOX_LOG/rsyslog.log)"
  say "rsyslogd runs"
}

stop() {
  owns rsyslog || return 0
  stop_pid "$SANDBOX_RUN/rsyslog.pid" 10
  disown_service rsyslog
}

restart() {
  local pid
  pid=$(pid_of_file "$RSYSLOG_PIDFILE" rsyslogd)
  if pid_alive "$pid"; then
    pid_write "$SANDBOX_RUN/rsyslog.pid" "$pid"
    stop_pid "$SANDBOX_RUN/rsyslog.pid" 10
  fi
  start
}
