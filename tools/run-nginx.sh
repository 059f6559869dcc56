#!/usr/bin/env bash
# Starts the reference update server (server/nginx/velmora-update.conf) locally, as it would be
# deployed, with the test certificate and a folder of files to serve. Meant for the sandbox.
#   run-nginx.sh start WORKDIR CERTDIR DATADIR [SERVER_NAME[:PORT]]
# DATADIR is a root laid out by server/publish (nginx serves DATADIR/current, as deployed), or
# a plain folder of files served as it is (benchmarks, and the copy-over control of the tests).
#   run-nginx.sh stop WORKDIR
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
action=$1 work=$(mkdir -p "$2" && cd "$2" && pwd)

case "$action" in
  start)
    certs=$(cd "$3" && pwd) data=$(cd "$4" && pwd) server=${5:-updates.almerit.de}
    served=$data
    [ -L "$data/current" ] && served=$data/current
    name=${server%%:*} port=443
    [ "$name" = "$server" ] || port=${server##*:}
    mkdir -p "$work/tmp"
    sed -e "s|listen 443 |listen $port |; s|listen \[::\]:443 |listen [::]:$port |" \
        -e "s|server_name .*;|server_name $name;|" \
        -e "s|/etc/ssl/velmora/|$certs/|" -e "s|root /srv/velmora/current;|root $served;|" \
        "$top/server/nginx/velmora-update.conf" > "$work/velmora-update.conf"
    cat > "$work/nginx.conf" <<CONF
# One process and no user switch: it runs inside a user namespace where only root is mapped.
user root;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
    # The combined format, and the coding each response went out with.
    log_format velmora '\$remote_addr - \$remote_user [\$time_local] "\$request" \$status \$body_bytes_sent '
                       '"\$http_referer" "\$http_user_agent" "\$sent_http_content_encoding"';
    access_log $work/access.log velmora;
    client_body_temp_path $work/tmp/body;
    proxy_temp_path $work/tmp/proxy;
    fastcgi_temp_path $work/tmp/fastcgi;
    uwsgi_temp_path $work/tmp/uwsgi;
    scgi_temp_path $work/tmp/scgi;
    include $work/velmora-update.conf;
}
CONF
    nginx -e "$work/error.log" -c "$work/nginx.conf"
    ;;
  stop)
    [ -f "$work/nginx.pid" ] && kill "$(cat "$work/nginx.pid")" 2>/dev/null || true
    ;;
  *) echo "usage: $0 start|stop WORKDIR ..." >&2; exit 2 ;;
esac
