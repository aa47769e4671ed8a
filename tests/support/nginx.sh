#!/bin/sh
# Runs nginx in the foreground as a test server for one document root on 127.0.0.1: TLS with the
# test CA's server certificate, HTTP/2 offered on the listening socket, gzip for JSON, and an
# access log of one JSON object per request. Everything nginx writes (configuration, pid, temp
# folders, logs) stays in WORKDIR; it runs as root and as any other user.
#
#   nginx.sh run ROOT WORKDIR CERTDIR [--port PORT] [--no-http2] [--exit-with-parent]
#       Writes WORKDIR/nginx.conf and WORKDIR/port, then becomes nginx (exec), so the caller's
#       child process is nginx's master: SIGTERM or SIGQUIT to it stops the server. Without
#       --port a free port is chosen. Requests are logged to WORKDIR/access.log.
#       --exit-with-parent: nginx gets SIGTERM when the thread that started it ends, so a test
#       that crashes leaves no server behind (setpriv --pdeathsig).
#   nginx.sh stop WORKDIR
#       Stops a server started with `run` (graceful: open requests finish).
#
# CERTDIR is what make_test_ca.sh made (server-chain.pem, server.key).
set -eu

usage() {
  echo "usage: $0 run ROOT WORKDIR CERTDIR [--port PORT] [--no-http2] [--exit-with-parent]" >&2
  echo "       $0 stop WORKDIR" >&2
  exit 2
}

nginx_bin=${NGINX:-$(command -v nginx || echo /usr/sbin/nginx)}

free_port() {
  py=/usr/bin/python3
  [ -x "$py" ] || py=python3
  "$py" -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

[ $# -ge 1 ] || usage
command=$1
shift

if [ "$command" = stop ]; then
  [ $# -eq 1 ] || usage
  kill -QUIT "$(cat "$1/nginx.pid")"
  exit 0
fi
[ "$command" = run ] && [ $# -ge 3 ] || usage

root=$(cd "$1" && pwd)
mkdir -p "$2"
work=$(cd "$2" && pwd)
certs=$(cd "$3" && pwd)
shift 3
port=
http2=" http2"
launcher=
while [ $# -gt 0 ]; do
  case $1 in
    --port) port=$2; shift 2 ;;
    --no-http2) http2=""; shift ;;
    --exit-with-parent)
      if command -v setpriv >/dev/null 2>&1; then launcher="setpriv --pdeathsig TERM"; fi
      shift ;;
    *) usage ;;
  esac
done
[ -n "$port" ] || port=$(free_port)

# As root, nginx's workers would switch to "nobody", who may not read a private temp folder.
user_line=
if [ "$(id -u)" -eq 0 ]; then
  user_line="user $(id -un) $(id -gn);"
fi

mkdir -p "$work/tmp"
cat >"$work/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $work/nginx.pid;
lock_file $work/nginx.lock;
error_log stderr notice;

events {
  worker_connections 1024;
}

http {
  types {
    application/json json;
    text/plain sig txt;
  }
  default_type application/octet-stream;

  log_format zorv_json escape=json '{"request":"\$request","uri":"\$uri","status":\$status,'
      '"body_bytes_sent":\$body_bytes_sent,"protocol":"\$server_protocol",'
      '"connection":"\$connection","connection_requests":\$connection_requests,'
      '"content_encoding":"\$sent_http_content_encoding",'
      '"accept_encoding":"\$http_accept_encoding","user_agent":"\$http_user_agent"}';
  access_log $work/access.log zorv_json;

  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;

  sendfile on;
  keepalive_timeout 90s;

  gzip on;
  gzip_types application/json;
  gzip_min_length 1;

  server {
    listen 127.0.0.1:$port ssl$http2;
    server_name localhost;
    ssl_certificate $certs/server-chain.pem;
    ssl_certificate_key $certs/server.key;
    root $root;
    location / {
      try_files \$uri =404;
    }
  }
}
EOF
echo "$port" >"$work/port"

exec $launcher "$nginx_bin" -p "$work" -c "$work/nginx.conf" -e stderr -g 'daemon off;'
