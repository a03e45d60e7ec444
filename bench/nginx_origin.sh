# Sourced by the load scripts: write_nginx_origin DIR writes DIR/nginx/nginx.conf
# for an nginx that serves DIR/www on 127.0.0.1:18080 with connections kept long
# and many of them (the origin of the held-connection loads); DIR/www holds 1k.bin.
write_nginx_origin() {
  mkdir -p "$1/www" "$1/nginx"
  head -c 1024 /dev/zero > "$1/www/1k.bin"
  chmod -R a+rX "$1"
  cat > "$1/nginx/nginx.conf" <<NGX
daemon off;
worker_processes 2;
worker_rlimit_nofile 65536;
pid $1/nginx/nginx.pid;
error_log $1/nginx/error.log;
events { worker_connections 30000; }
http {
  access_log off;
  client_body_temp_path $1/nginx;
  proxy_temp_path $1/nginx;
  fastcgi_temp_path $1/nginx;
  uwsgi_temp_path $1/nginx;
  scgi_temp_path $1/nginx;
  keepalive_timeout 600;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:18080; root $1/www; }
}
NGX
}
