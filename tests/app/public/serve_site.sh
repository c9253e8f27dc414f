#!/bin/sh
# Serves a copied public nginx directory with Debian's nginx the way the station's nginx container
# does (site directory included in http, certificates at /etc/ssl/kiv, assets below
# /opt/kiv/var/www, the API behind /var/run/api/gunicorn.sock) and asks it a few requests.
# Runs in private mount and network namespaces: nothing on the host is touched and every request
# stays on the namespace's own loopback. Prints one "name: result" line per request.
#   serve_site.sh NGINX_DIR WORK_DIR
set -eu
nginx_dir=$1
work=$2
if [ "${KIV_IN_NAMESPACE:-}" != 1 ]; then
  exec env KIV_IN_NAMESPACE=1 unshare -m -n --propagation private sh "$0" "$@"
fi
ip link set lo up
mount -t tmpfs kiv-site /etc/ssl
mkdir /etc/ssl/kiv
mount --bind "$nginx_dir/certs" /etc/ssl/kiv
# /var/log as a whole: nginx's own log directory may be missing on a host that has nginx.
for d in /opt /var/run /var/log; do mount -t tmpfs kiv-site "$d"; done
mkdir /var/log/nginx
mkdir -p /opt/kiv/var/www/assets/css /var/run/api
printf 'body {}\n' >/opt/kiv/var/www/assets/css/site.css

# The API stand-in answers with the path it was asked for.
/usr/bin/python3 - <<'PY' &
import http.server, os, socketserver
class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("path=%s host=%s" % (self.path, self.headers.get("Host"))).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
    def address_string(self):
        return "api"
class Server(socketserver.UnixStreamServer):
    def get_request(self):
        conn, _ = self.socket.accept()
        return conn, ("api", 0)
path = "/var/run/api/gunicorn.sock"
server = Server(path, Echo)
os.chmod(path, 0o666)
server.timeout = 20
for _ in range(2):
    server.handle_request()
PY
api=$!
for _ in 1 2 3 4 5 6 7 8 9 10; do [ -S /var/run/api/gunicorn.sock ] && break; sleep 0.2; done

cat >"$work/nginx.conf" <<CONF
error_log $work/error.log;
pid $work/nginx.pid;
events {}
http {
  include $nginx_dir/sites-available/*.conf;
}
CONF
nginx -c "$work/nginx.conf"
trap 'kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; kill $api 2>/dev/null || true' EXIT

ask() {
  name=$1
  shift
  printf '%s: %s\n' "$name" "$(curl -s --max-time 5 "$@" 2>&1 | tr -d '\r' | tr '\n' '|')"
}
ask redirect -o /dev/null -w '%{http_code} %{redirect_url}' http://127.0.0.1/anything
ask redirect_tls -k -o /dev/null -w '%{http_code} %{redirect_url}' https://127.0.0.1/
ask api_prod http://127.0.0.1/api/prod/v1/ping
ask api_tls -k -H 'Host: station.example' https://127.0.0.1/api/v1/ping
ask status -o /dev/null -w '%{http_code}' http://127.0.0.1/server-status
ask asset -D - http://127.0.0.1/assets/css/site.css
ask tls13 -k -o /dev/null -w '%{http_code}' --tlsv1.3 https://127.0.0.1/
ask tls12 -k -o /dev/null -w '%{http_code}' --tlsv1.2 --tls-max 1.2 https://127.0.0.1/
