#!/bin/sh
# nginx with a test CA in front of the test coordination server, which then
# listens in plain text on local addresses only.
#
#   front.sh DIR SAN LISTEN WS_UPSTREAM SYNC_UPSTREAM
#
# Makes, in DIR, a test CA (ca.pem, the file the client is told to trust)
# and a server certificate it signs for SAN ("IP:10.200.0.2" or
# "DNS:coord.test"), writes nginx.conf, and runs nginx in the foreground:
# TLS on LISTEN (ADDR:PORT), the WebSocket path "/coordinator.Coordinate" to
# WS_UPSTREAM, and "/sync", "/data" and "/user/name" to SYNC_UPSTREAM (both
# ADDR:PORT, plain HTTP).
# nginx writes DIR/nginx.pid once it listens; it stops on SIGTERM or SIGQUIT.
set -eu
dir=$1 san=$2 listen=$3 ws=$4 sync=$5
mkdir -p "$dir/tmp"
if [ ! -f "$dir/ca.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj "/CN=Velkor test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=coordination test server" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 1 \
    -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
fi
cat >"$dir/nginx.conf" <<CONF
daemon off;
master_process on;
worker_processes 1;
user root;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log notice;
events { worker_connections 256; }
http {
  access_log $dir/nginx-access.log;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  client_body_buffer_size 1m;
  client_max_body_size 16m;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  server {
    listen $listen ssl;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /coordinator.Coordinate {
      proxy_pass http://$ws;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
      proxy_buffering off;
      proxy_read_timeout 1h;
      proxy_send_timeout 1h;
    }
    location = /sync {
      proxy_pass http://$sync;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
    # The JSON interface beside the link (the account record, player names).
    location ~ ^/(data|user/name)$ {
      proxy_pass http://$sync;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
    }
  }
}
CONF
exec nginx -e "$dir/nginx-error.log" -p "$dir" -c "$dir/nginx.conf"
