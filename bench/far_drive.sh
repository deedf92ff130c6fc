#!/usr/bin/env bash
# The engine with its drives far away, beside what a player could use in its
# place, in one table. Every drive sits behind far_relay, which adds a
# round-trip time (RTT) to TCP and nothing else, so TLS stays end to end and a
# cold connection pays its handshakes as on a real path. The WebDAV drive is
# nginx with dav-ext over TLS 1.3 (h2 offered); the Quark and Baidu drives are
# far_drives' API hosts and nginx as their download hosts, in the real host
# layout (*.localhost names, which libcurl sends to loopback itself). The
# engine is the nimbrel program for WebDAV and far_engine (the same engine
# wired to the fakes' endpoints) for Quark and Baidu, both trusting the test
# certificates through a CA bundle bind-mounted in a mount namespace of their
# own, as bench/asset_proxy.sh does (root only). Peers in the same run: a
# player reading the drive directly (far_client: HTTP/1.1 through libcurl,
# and ffprobe/ffmpeg), and nginx as a reverse proxy.
#
# At each RTT (20, 100 and 250 ms): a player's seek (it has read 256 KiB of a
# body and sat on it 0.5 s, its buffer full, then asks for another offset);
# a tap on an account connected just before (list, resolve, first byte),
# back to back and with a 1 s look at the listing; ffprobe of an MP4 whose
# index is at its end; Quark's and Baidu's resolve and first byte; the bytes
# ten abandoned 1 MiB seeks pull from the drive. At RTT 50 ms with every drive
# connection capped at 1 MB/s: 30 MB reads, ffmpeg -re of a 16 Mbit/s video,
# and a drive that resets every connection after 4 MiB. At RTT 0: a seek on a
# new TLS connection, in ms. Times are medians of interleaved rounds, as
# multiples of the RTT; the throttled reads of a round, and the bytes-pulled
# seeks, run at once, since each crosses its own relay port. Bytes pulled
# and connections at once are counted by the relay.
#
# Usage: bench/far_drive.sh [build/release/bin]
# It takes about 8 minutes. FAR_BENCH_ROUNDS (default 5), FAR_BENCH_RTTS
# (default "20 100 250"), FAR_BENCH_BULK_MB (default 30) and
# FAR_BENCH_VIDEO_SECONDS (default 12) shorten it: with 3, "100", 10 and 6,
# about 1.5 minutes. FAR_BENCH_BASELINE names another build's bin folder
# (with nimbrel and far_engine), measured in the same run as the column
# "baseline".
set -euo pipefail
bin=$(realpath "${1:-build/release/bin}")
rounds=${FAR_BENCH_ROUNDS:-5}
rtts=${FAR_BENCH_RTTS:-20 100 250}
bulk_bytes=$((${FAR_BENCH_BULK_MB:-30} * 1000000))
video_seconds=${FAR_BENCH_VIDEO_SECONDS:-12}
baseline=${FAR_BENCH_BASELINE:-}
[ -z "$baseline" ] || baseline=$(realpath "$baseline")
bulk_rtt=50
bulk_rate=1000000
reset_every=$((4 << 20))
file_bytes=$((256 << 20))
secret="far-bench-secret-0123456789"
dav_user=bench
dav_password=bench-password
quark_cookie="__pus=bench; __puus=bench"
baidu_token=bench-token
client=$bin/far_client
relay=$bin/far_relay

# shellcheck source=bench/scratch.sh
source "$(dirname "$0")/scratch.sh" far-bench
results=$work/results
mkdir -p "$results"
notes=()
note() { notes+=("$*"); }

# --- the files and the drives that serve them -------------------------------

echo "setting up: a ${file_bytes}-byte file, two ${video_seconds} s videos, the drives" >&2
chmod 755 "$work"  # nginx started as root serves through workers of another user
mkdir -p "$work/www" "$work/drive" "$work/proxy"
head -c "$file_bytes" /dev/urandom >"$work/www/big.bin"
videos=true
# 16 Mbit/s of noise that the encoder cannot squeeze; the MP4 muxer writes
# the index (moov) at the end, as many recorders do; play.mp4 has it first.
if ! ffmpeg -v error -y -f lavfi -i "testsrc2=size=1280x720:rate=25,noise=alls=40:allf=t" \
  -t "$video_seconds" -c:v libx264 -preset ultrafast -b:v 16M -minrate 16M -maxrate 16M \
  -bufsize 8M -x264-params nal-hrd=cbr -pix_fmt yuv420p "$work/www/far.mp4" 2>"$work/ffmpeg.log" ||
  ! ffmpeg -v error -y -i "$work/www/far.mp4" -c copy -movflags +faststart "$work/www/play.mp4" \
    2>>"$work/ffmpeg.log"; then
  videos=false
  note "ffprobe and ffmpeg rows: no video could be made ($(head -n 1 "$work/ffmpeg.log"))"
fi

printf '%s:%s\n' "$dav_user" "$(openssl passwd -apr1 "$dav_password")" >"$work/drive/htpasswd"
basic="Authorization: Basic $(printf '%s:%s' "$dav_user" "$dav_password" | base64)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,DNS:*.dl.quark.localhost,DNS:d.pcs.baidu.localhost,DNS:cdn.baidupcs.localhost" \
  -keyout "$work/drive/key.pem" -out "$work/drive/cert.pem" 2>/dev/null
drive_port=$("$bin/asset_client" port)
proxy_port=$("$bin/asset_client" port)
probe_proxy_port=$("$bin/asset_client" port)
near_proxy_port=$("$bin/asset_client" port)

# An nginx that logs nothing, with `workers` worker processes.
quiet_nginx_config() {
  nginx_config "$1" "$2" "  access_log off;
$3" "${4:-}"
}

# One TLS 1.3 server for every drive host: the WebDAV folder, Quark's and
# Baidu's download hosts (Baidu's link host redirects to its CDN host, or
# serves the bytes itself when the link names no CDN port).
quiet_nginx_config "$work/drive" 2 "
  sendfile on;
  server {
    listen 127.0.0.1:$drive_port ssl http2;
    ssl_protocols TLSv1.3;
    ssl_certificate $work/drive/cert.pem;
    ssl_certificate_key $work/drive/key.pem;
    ssl_session_cache shared:tls:1m;
    location /dav/ {
      alias $work/www/;
      dav_ext_methods PROPFIND OPTIONS;
      auth_basic bench;
      auth_basic_user_file $work/drive/htpasswd;
    }
    location /quark/ { alias $work/www/; }
    location /baidu/ { alias $work/www/; }
    location /file/ {
      if (\$arg_cdn) { return 302 https://cdn.baidupcs.localhost:\$arg_cdn/baidu/big.bin?sign=bench; }
      alias $work/www/;
    }
  }" "load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;" >"$work/drive/nginx.conf"
nginx -e "$work/drive/error.log" -p "$work/drive" -c "$work/drive/nginx.conf" &
started+=($!)

"$bin/far_drives" "$work/drive/api-cert.pem" >"$work/api-port" &
started+=($!)
await test -s "$work/api-port"
read -r api_port <"$work/api-port"
await curl -sf -o /dev/null --cacert "$work/drive/cert.pem" -H "$basic" -r 0-0 \
  "https://localhost:$drive_port/dav/big.bin"

# What the engines trust: the system's store and both test certificates.
# libcurl reads only the bundle it was built with, so each engine sees this
# one in its place, in a mount namespace of its own. The direct player trusts
# the test certificates alone: it stands for a player whose trust store is
# read once, not for one that parses a bundle per connection.
ca_file=$(curl-config --ca 2>/dev/null || true)
bundle=$work/drive/bundle.pem
players=$work/drive/players.pem
cat "$work/drive/cert.pem" "$work/drive/api-cert.pem" >"$players"
cat ${ca_file:+"$ca_file"} "$players" >"$bundle"
trusting=false
if [ -f "$ca_file" ] && unshare --mount --propagation private true 2>/dev/null; then
  trusting=true
else
  note "engine columns: the engine cannot be made to trust the drives' test certificates" \
    "(a mount namespace needs root and $ca_file)"
fi

# --- relays, engines, accounts ------------------------------------------------

# Starts a relay named `name` to `target` at `rtt` ms with `listeners` ports
# and any further flags; sets relay_control[name] and the array relay_<name>.
declare -A relay_control
section_pids=()
start_relay() {
  local name=$1 target=$2 rtt=$3 listeners=$4 line
  shift 4
  "$relay" --to "$target" --rtt-ms "$rtt" --listeners "$listeners" "$@" >"$work/relay-$name" &
  section_pids+=($!)
  await test -s "$work/relay-$name"
  read -r -a line <"$work/relay-$name"
  relay_control[$name]=${line[0]}
  declare -g -a "relay_$name=(${line[*]:1})"
}

# The control port's lines of relay `name` (see far_relay.h); reading
# restarts their peaks.
all_stats() {
  local control
  exec {control}<>"/dev/tcp/127.0.0.1/${relay_control[$1]}"
  cat <&"$control"
  exec {control}<&-
}
# "PULLED DELIVERED ACCEPTED OPEN PEAK STREAMS" of listener `port` of relay `name`.
relay_stats() { all_stats "$1" | awk -v p="$2" '$1 == p { $1 = ""; print substr($0, 2) }'; }

bearer="Authorization: Bearer $secret"
engine_post() {
  curl -sf -H "$bearer" -H 'Content-Type: application/json' -d "$3" "http://127.0.0.1:$1$2"
}

# Starts `binary` with `arguments...` as the process whose port goes into
# engine_port[name], trusting the bundle when it can.
declare -A engine_port
start_engine() {
  local name=$1 binary=$2
  shift 2
  if $trusting; then
    # shellcheck disable=SC2016 # expanded by the inner shell
    TESSARY_CLOUD_SECRET=$secret unshare --mount --propagation private \
      sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$bundle" "$ca_file" "$binary" "$@" \
      </dev/null >"$work/engine-$name" &
  else
    TESSARY_CLOUD_SECRET=$secret "$binary" "$@" </dev/null >"$work/engine-$name" &
  fi
  section_pids+=($!)  # unshare and sh exec in turn: this is the engine
  await grep -q '}' "$work/engine-$name"
  engine_port[$name]=$(head -n 1 "$work/engine-$name" | tr -cd 0-9)
}

# Connects a WebDAV account `id` at relay port `port` (or the drive itself)
# to the engine `name`; false when it cannot.
connect_dav() {
  local name=$1 id=$2 port=$3
  engine_post "${engine_port[$name]}" /v1/accounts/connect "{\"account_id\":\"$id\",
    \"provider\":\"webdav\",\"endpoint\":\"https://localhost:$port/dav/\",
    \"username\":\"$dav_user\",\"password\":\"$dav_password\"}" >/dev/null
}
connect_drive() {
  local name=$1 provider=$2 credential=$3
  engine_post "${engine_port[$name]}" /v1/accounts/connect "{\"account_id\":\"$provider\",
    \"provider\":\"$provider\",\"credential\":$credential}" >/dev/null
}
proxy_url() {
  local name=$1 id=$2 file=$3
  engine_post "${engine_port[$name]}" /v1/files/resolve \
    "{\"account_id\":\"$id\",\"file_id\":\"$file\",\"path\":\"$file\"}" |
    sed -n 's/.*"url":"\([^"]*\)".*/\1/p' | sed 's/\\u0026/\&/g'
}

# An nginx reverse proxy with kept-alive TLS connections to the drive, as it
# would be set up in front of one: per "PORT:UPSTREAM" argument a server on
# PORT relaying to the drive (or its relay) at UPSTREAM. One worker, so that
# one player's requests share one pool.
start_proxy() {
  local servers="" pair
  for pair in "$@"; do
    servers+="
  upstream drive${pair#*:} {
    server 127.0.0.1:${pair#*:};
    keepalive 16;
  }
  server {
    listen 127.0.0.1:${pair%:*};
    location = /ready { return 204; }
    location / {
      proxy_pass https://drive${pair#*:};
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_set_header Host localhost;
      proxy_buffer_size 256k;
      proxy_buffers 4 256k;
      proxy_busy_buffers_size 256k;
      proxy_max_temp_file_size 0;
      proxy_ssl_protocols TLSv1.3;
      proxy_ssl_server_name on;
      proxy_ssl_name localhost;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate $work/drive/cert.pem;
      proxy_ssl_session_reuse on;
    }
  }"
  done
  quiet_nginx_config "$work/proxy" 1 "$servers" >"$work/proxy/nginx.conf"
  nginx -e "$work/proxy/error.log" -p "$work/proxy" -c "$work/proxy/nginx.conf" &
  section_pids+=($!)
  await curl -sf -o /dev/null "http://127.0.0.1:${1%:*}/ready"
}

# Ends what the section started, and forgets it. However the script ends,
# before the scratch folder's processes.
trap 'stop_section; cleanup' EXIT
stop_section() {
  local pid
  for pid in "${section_pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${section_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  section_pids=()
  engine_port=()
}

engines=(engine)
[ -n "$baseline" ] && engines+=(baseline)
engine_bin() { if [ "$1" = baseline ]; then echo "$baseline"; else echo "$bin"; fi; }

# The engines of a section: nimbrel as name-dav, far_engine as name-far with
# the API hosts at `quark_port` and `baidu_port`.
start_engines() {
  local quark_port=$1 baidu_port=$2 name dir
  for name in "${engines[@]}"; do
    dir=$(engine_bin "$name")
    start_engine "$name-dav" "$dir/nimbrel" --watch-parent=false
    if [ ! -x "$dir/far_engine" ]; then
      note "$name: Quark and Baidu rows: $dir has no far_engine (a build older than the bench)"
      continue
    fi
    start_engine "$name-far" "$dir/far_engine" \
      "https://drive.quark.localhost:$quark_port/1/clouddrive" https://pan.quark.localhost \
      quark.localhost "https://pan.baidu.localhost:$baidu_port/rest/2.0"
    connect_drive "$name-far" quark "\"$quark_cookie\"" ||
      note "$name: Quark account not connected at an RTT section"
    connect_drive "$name-far" baidu "\"{\\\"access_token\\\":\\\"$baidu_token\\\"}\"" ||
      note "$name: Baidu account not connected at an RTT section"
  done
}

# --- measuring -------------------------------------------------------------------

# record SECTION ROW PEER VALUE: one round's figure.
record() { mkdir -p "$results/$1/$2" && echo "$4" >>"$results/$1/$2/$3"; }
# The value of KEY=... in a far_client line.
field() { sed -n "s/.* $2=\([^ ]*\).*/\1/p" <<<" $1"; }

# ffprobe's wall time (ms) for `url` with `header`.
probe_ms() {
  local url=$1 header=$2 begin end
  begin=$(date +%s%N)
  ffprobe -v error -headers "$header"$'\r\n' -show_entries format=duration -of csv=p=0 "$url" \
    >/dev/null 2>>"$work/ffprobe.log" || return 1
  end=$(date +%s%N)
  awk -v a="$begin" -v b="$end" 'BEGIN { printf "%.2f", (b - a) / 1e6 }'
}

# The round trips an ffprobe pays are its time through the relay less that of
# the same probe straight to the drive, in the same round: ffprobe's own start
# and the peer's work on its side do not count.
probe_peer() {
  local section=$1 peer=$2 far=$3 near=$4 header=$5 far_ms near_ms
  far_ms=$(probe_ms "$far" "$header") && near_ms=$(probe_ms "$near" "$header") || return 0
  record "$section" probe "$peer" "$(awk -v f="$far_ms" -v n="$near_ms" 'BEGIN { print f - n }')"
}

seek_peer() {
  local section=$1 peer=$2 url=$3 header=$4 out
  out=$("$client" seek "$url" "$file_bytes" -H "$header" --cacert "$players" --seeks 1 \
    2>>"$work/client.log") || return 0
  record "$section" seek "$peer" "$out"
}

# A tap on a WebDAV account connected just before (so its listing finds the
# drive transport's connection warm, as after browsing), through the relay
# port the array tap_port holds for it.
taps_of() {
  local section=$1 name=$2 round=$3 out variant pause
  for variant in b2b paused; do
    pause=0
    [ "$variant" = paused ] && pause=1000
    connect_dav "$name-dav" "tap-$round-$variant" "${tap_port[$name-$round-$variant]}" || continue
    out=$("$client" tap "http://127.0.0.1:${engine_port[$name-dav]}" "tap-$round-$variant" \
      --engine-secret "$secret" --list / --pause-ms "$pause" --file /big.bin --read 65536 \
      --dwell-ms 0 2>>"$work/client.log") || continue
    record "$section" "tap-list-$variant" "$name" "$(field "$out" list)"
    record "$section" "tap-first-$variant" "$name" "$(field "$out" first1)"
  done
}

# Quark: a file on a download host never seen, played a while, then a second
# file on the same host. The rest of the arguments are the far_client call.
quark_peer() {
  local section=$1 peer=$2 round=$3 port=$4 out label
  shift 4
  label="$peer$round"
  out=$("$@" --file "$label:$port:big.bin" --file "$label:$port:big.bin?second" \
    --cacert "$players" 2>>"$work/client.log") || return 0
  record "$section" quark-new "$peer" "$(field "$out" resolve1)+$(field "$out" first1)"
  record "$section" quark-second "$peer" "$(field "$out" resolve2)+$(field "$out" first2)"
}

# Baidu's file number for a link host at `probe` that redirects to a CDN host
# at `cdn` (0: serves the bytes itself), unique by `n` (below 100).
baidu_id() { echo $(($1 * 10000000 + $2 * 100 + $3)); }
baidu_peer() {
  local section=$1 row=$2 peer=$3 id=$4 out
  shift 4
  out=$("$@" --file "$id" --cacert "$players" --dwell-ms 0 2>>"$work/client.log") || return 0
  record "$section" "$row" "$peer" "$(field "$out" resolve1)+$(field "$out" first1)"
}

# One section at round-trip time `rtt` (ms). Each kind of measurement has
# relay ports (origins) of its own, so no connection one leaves idle in a
# pool carries another.
far_section() {
  local rtt=$1
  local section="rtt-$rtt" round name peer i cdn row
  echo "RTT $rtt ms: $rounds rounds" >&2
  # Drive relay listeners: 0 and 1 the direct player's seeks and probes, 2
  # and 3 nginx's, 4 Quark downloads, 5 Baidu's link host, 6 its CDN host,
  # then per engine its seeks', its probes' and its taps' accounts.
  local per_engine=$((2 + 2 * rounds))
  start_relay drive "$drive_port" "$rtt" $((7 + ${#engines[@]} * per_engine))
  start_relay api "$api_port" "$rtt" 2
  # shellcheck disable=SC2154 # set by start_relay
  local -a d=("${relay_drive[@]}") a=("${relay_api[@]}")
  start_proxy "$proxy_port:${d[2]}" "$probe_proxy_port:${d[3]}" "$near_proxy_port:$drive_port"
  start_engines "${a[0]}" "${a[1]}"

  declare -A url probe_url near_url dav_port tap_port header
  url[direct]="https://localhost:${d[0]}/dav/big.bin"
  probe_url[direct]="https://localhost:${d[1]}/dav/far.mp4"
  near_url[direct]="https://localhost:$drive_port/dav/far.mp4"
  url[nginx]="http://127.0.0.1:$proxy_port/dav/big.bin"
  probe_url[nginx]="http://127.0.0.1:$probe_proxy_port/dav/far.mp4"
  near_url[nginx]="http://127.0.0.1:$near_proxy_port/dav/far.mp4"
  header=([direct]=$basic [nginx]=$basic)
  i=7
  for name in "${engines[@]}"; do
    header[$name]=$bearer
    dav_port[$name]=${d[$i]}
    connect_dav "$name-dav" dav "${d[$i]}" && connect_dav "$name-dav" probe "${d[$((i + 1))]}" &&
      connect_dav "$name-dav" near "$drive_port" || note "$name: WebDAV accounts not connected at RTT $rtt"
    url[$name]=$(proxy_url "$name-dav" dav /big.bin)
    probe_url[$name]=$(proxy_url "$name-dav" probe /far.mp4)
    near_url[$name]=$(proxy_url "$name-dav" near /far.mp4)
    i=$((i + 2))
    for round in $(seq "$rounds"); do
      for variant in b2b paused; do
        tap_port[$name-$round-$variant]=${d[$i]}
        i=$((i + 1))
      done
    done
  done

  for round in $(seq "$rounds"); do
    for peer in "${engines[@]}" direct nginx; do
      [ -n "${url[$peer]}" ] && seek_peer "$section" "$peer" "${url[$peer]}" "${header[$peer]}"
    done
    for name in "${engines[@]}"; do taps_of "$section" "$name" "$round"; done
    if $videos; then
      for peer in "${engines[@]}" direct nginx; do
        [ -n "${probe_url[$peer]}" ] &&
          probe_peer "$section" "$peer" "${probe_url[$peer]}" "${near_url[$peer]}" "${header[$peer]}"
      done
    fi
    for name in "${engines[@]}"; do
      [ -n "${engine_port[$name-far]:-}" ] || continue
      quark_peer "$section" "$name" "$round" "${d[4]}" "$client" tap \
        "http://127.0.0.1:${engine_port[$name-far]}" quark --engine-secret "$secret"
    done
    quark_peer "$section" direct "$round" "${d[4]}" "$client" quark \
      "https://drive.quark.localhost:${a[0]}/1/clouddrive" "$quark_cookie"
    for cdn in "${d[6]}" 0; do
      row=baidu-cdn
      [ "$cdn" = 0 ] && row=baidu-same
      for name in "${engines[@]}"; do
        [ -n "${engine_port[$name-far]:-}" ] || continue
        baidu_peer "$section" "$row" "$name" "$(baidu_id "${d[5]}" "$cdn" "$round")" "$client" tap \
          "http://127.0.0.1:${engine_port[$name-far]}" baidu --engine-secret "$secret"
      done
      baidu_peer "$section" "$row" direct "$(baidu_id "${d[5]}" "$cdn" "$round")" "$client" baidu \
        "https://pan.baidu.localhost:${a[1]}/rest/2.0" "$baidu_token"
    done
    pulled_seeks "$section" "${d[0]}"
  done
  stop_section
}

# Ten seeks, each abandoned after 1 MiB, by each engine and the direct player
# at once (each through its own relay port): the bytes the relay carried from
# the drive meanwhile, in MiB.
pulled_seeks() {
  local section=$1 peer after
  declare -A port=([direct]=$2) start pids
  for name in "${engines[@]}"; do port[$name]=${dav_port[$name]}; done
  for peer in "${engines[@]}" direct; do
    [ -n "${url[$peer]}" ] || continue
    start[$peer]=$(relay_stats drive "${port[$peer]}" | cut -d' ' -f1)
    "$client" seek "${url[$peer]}" "$file_bytes" -H "${header[$peer]}" --cacert "$players" \
      --seeks 9 --read $((1 << 20)) --dwell-ms 0 >/dev/null 2>>"$work/client.log" &
    pids[$peer]=$!
  done
  for peer in "${!pids[@]}"; do
    wait "${pids[$peer]}" || continue
    after=$(relay_stats drive "${port[$peer]}" | cut -d' ' -f1)
    record "$section" pulled "$peer" "$(awk -v a="${start[$peer]}" -v b="$after" \
      'BEGIN { printf "%.2f", (b - a) / 1048576 }')"
  done
}

# At RTT 50 ms with every drive connection capped: whole reads, ffmpeg -re,
# and a drive that resets each connection after 4 MiB. A round's players run
# at once, each on its own relay port, whose connections at once the relay
# counts.
bulk_section() {
  local section=bulk round peer k out
  echo "RTT $bulk_rtt ms, $bulk_rate B/s per connection: $rounds rounds" >&2
  local peers=(direct "${engines[@]}")
  # Listeners: 0 Baidu's link host, then per peer its WebDAV account, its
  # player's account, its Quark download host and its Baidu CDN host.
  start_relay bulk "$drive_port" "$bulk_rtt" $((1 + 4 * ${#peers[@]})) --rate "$bulk_rate"
  start_relay reset "$drive_port" "$bulk_rtt" "${#peers[@]}" --rate "$bulk_rate" \
    --reset-after "$reset_every"
  start_relay api "$api_port" "$bulk_rtt" 2
  # shellcheck disable=SC2154 # set by start_relay
  local -a b=("${relay_bulk[@]}") r=("${relay_reset[@]}") a=("${relay_api[@]}")
  start_engines "${a[0]}" "${a[1]}"
  declare -A dav play quark cdn reset read_url reset_url play_url header
  for k in "${!peers[@]}"; do
    peer=${peers[$k]}
    dav[$peer]=${b[$((1 + 4 * k))]} play[$peer]=${b[$((2 + 4 * k))]}
    quark[$peer]=${b[$((3 + 4 * k))]} cdn[$peer]=${b[$((4 + 4 * k))]} reset[$peer]=${r[$k]}
  done
  read_url[direct]="https://localhost:${dav[direct]}/dav/big.bin"
  reset_url[direct]="https://localhost:${reset[direct]}/dav/big.bin"
  play_url[direct]="https://localhost:${play[direct]}/dav/play.mp4"
  header[direct]=$basic
  for name in "${engines[@]}"; do
    connect_dav "$name-dav" dav "${dav[$name]}" && connect_dav "$name-dav" reset "${reset[$name]}" &&
      connect_dav "$name-dav" play "${play[$name]}" ||
      note "$name: WebDAV accounts not connected at RTT $bulk_rtt"
    read_url[$name]=$(proxy_url "$name-dav" dav /big.bin)
    reset_url[$name]=$(proxy_url "$name-dav" reset /big.bin)
    play_url[$name]=$(proxy_url "$name-dav" play /play.mp4)
    header[$name]=$bearer
  done

  local reading=(--length "$bulk_bytes" --read 0 --cacert "$players")
  for round in $(seq "$rounds"); do
    local jobs=()
    all_stats bulk >/dev/null  # the peaks count from here
    for peer in "${peers[@]}"; do
      local o=$work/bulk-$peer
      local baidu_file
      baidu_file=$(baidu_id "${b[0]}" "${cdn[$peer]}" "$round")
      [ -n "${read_url[$peer]:-}" ] || continue
      "$client" read "${read_url[$peer]:-}" -H "${header[$peer]}" "${reading[@]}" 2>>"$work/client.log" >"$o-dav" &
      jobs+=($!)
      "$client" read "${reset_url[$peer]}" -H "${header[$peer]}" "${reading[@]}" 2>>"$work/client.log" >"$o-reset" &
      jobs+=($!)
      if [ "$peer" = direct ]; then
        "$client" quark "https://drive.quark.localhost:${a[0]}/1/clouddrive" "$quark_cookie" \
          --file "bulk$round:${quark[$peer]}:big.bin" "${reading[@]}" 2>>"$work/client.log" >"$o-quark" &
        jobs+=($!)
        "$client" baidu "https://pan.baidu.localhost:${a[1]}/rest/2.0" "$baidu_token" \
          --file "$baidu_file" "${reading[@]}" 2>>"$work/client.log" >"$o-baidu" &
        jobs+=($!)
      elif [ -n "${engine_port[$peer-far]:-}" ]; then
        "$client" tap "http://127.0.0.1:${engine_port[$peer-far]}" quark --engine-secret "$secret" \
          --file "bulk$round:${quark[$peer]}:big.bin" "${reading[@]}" 2>>"$work/client.log" >"$o-quark" &
        jobs+=($!)
        "$client" tap "http://127.0.0.1:${engine_port[$peer-far]}" baidu --engine-secret "$secret" \
          --file "$baidu_file" "${reading[@]}" 2>>"$work/client.log" >"$o-baidu" &
        jobs+=($!)
      fi
      if $videos; then
        ffmpeg -nostdin -v error -re -headers "${header[$peer]}"$'\r\n' -i "${play_url[$peer]}" \
          -map 0 -c copy -f null - -progress pipe:1 2>>"$work/ffmpeg.log" |
          sed -n 's/^speed= *\([0-9.]*\)x/\1/p' | tail -n 1 >"$o-play" &
        jobs+=($!)
      fi
    done
    for k in "${jobs[@]}"; do wait "$k" 2>/dev/null || true; done
    out=$(all_stats bulk)
    for peer in "${peers[@]}"; do
      local o=$work/bulk-$peer kind
      for kind in dav quark baidu; do
        [ -s "$o-$kind" ] && record "$section" "$kind" "$peer" "$(field "$(cat "$o-$kind")" rate)"
      done
      if [ -s "$o-reset" ]; then
        record "$section" reset "$peer" "$(field "$(cat "$o-reset")" rate)"
        record "$section" reset-bytes "$peer" "$(field "$(cat "$o-reset")" bytes)"
      fi
      [ -s "$o-play" ] && record "$section" play "$peer" "$(cat "$o-play")"
      record "$section" dav-peak "$peer" "$(awk -v p="${dav[$peer]}" '$1 == p { print $7 }' <<<"$out")"
      record "$section" quark-peak "$peer" "$(awk -v p="${quark[$peer]}" '$1 == p { print $7 }' <<<"$out")"
      record "$section" baidu-peak "$peer" "$(awk -v p="${cdn[$peer]}" '$1 == p { print $7 }' <<<"$out")"
      rm -f "$o"-*
    done
  done
  stop_section
}

# At RTT 0, straight to the drive: seeks on new TLS connections, in ms.
near_section() {
  local section=rtt-0 round peer out
  echo "RTT 0: $rounds rounds of 10 seeks" >&2
  start_proxy "$proxy_port:$drive_port"
  start_engines "$api_port" "$api_port"
  declare -A url header=([direct]=$basic [nginx]=$basic)
  for name in "${engines[@]}"; do
    connect_dav "$name-dav" dav "$drive_port" || note "$name: WebDAV account not connected at RTT 0"
    url[$name]=$(proxy_url "$name-dav" dav /big.bin)
    header[$name]=$bearer
  done
  url[direct]="https://localhost:$drive_port/dav/big.bin"
  url[nginx]="http://127.0.0.1:$proxy_port/dav/big.bin"
  for round in $(seq "$rounds"); do
    for peer in "${engines[@]}" direct nginx; do
      [ -n "${url[$peer]:-}" ] || continue
      out=$("$client" seek "${url[$peer]:-}" "$file_bytes" -H "${header[$peer]}" --cacert "$players" \
        --seeks 10 --read 65536 --dwell-ms 0 2>>"$work/client.log") || continue
      record "$section" seek "$peer" "$(tr ' ' '\n' <<<"$out" | median)"
    done
  done
  stop_section
}

for rtt in $rtts; do far_section "$rtt"; done
bulk_section
near_section

# --- the table -----------------------------------------------------------------

columns=("${engines[@]}" direct nginx)
# The median of a row's figures for a peer: "a+b" figures part by part.
median_of() {
  local file="$results/$1/$2/$3"
  [ -s "$file" ] || return 0
  if grep -q '+' "$file"; then
    printf '%s+%s' "$(cut -d+ -f1 "$file" | median)" "$(cut -d+ -f2 "$file" | median)"
  else
    median <"$file"
  fi
}
# Each part of `value` divided by `by`, with `digits` decimals.
scaled() {
  local value=$1 by=$2 digits=${3:-2}
  [ -n "$value" ] || return 0
  awk -v v="$value" -v b="$by" -v d="$digits" 'BEGIN {
    n = split(v, p, "+"); s = ""
    for (i = 1; i <= n; i++) s = s (i > 1 ? "+" : "") sprintf("%." d "f", p[i] / b)
    print s }'
}
cell() { printf '%12s' "${1:--}"; }
header_row() {
  printf '%-46s' "$1"
  for peer in "${columns[@]}"; do printf '%12s' "$peer"; done
  printf '   target\n'
}
# row LABEL TARGET FUNCTION: FUNCTION PEER prints each cell.
row() {
  local label=$1 target=$2 peer
  shift 2
  printf '%-46s' "  $label"
  for peer in "${columns[@]}"; do cell "$("$@" "$peer")"; done
  printf '   %s\n' "$target"
}

# shellcheck disable=SC2154 # row_key is set on each call of row
in_rtt() { scaled "$(median_of "$section" "$row_key" "$1")" "$rtt"; }
raw() { scaled "$(median_of "$section" "$row_key" "$1")" 1 "${digits:-2}"; }
pulled_ratio() {
  [ "$1" = direct ] && return 0
  local mine theirs
  mine=$(median_of "$section" pulled "$1") theirs=$(median_of "$section" pulled direct)
  [ -n "$mine" ] && [ -n "$theirs" ] && awk -v a="$mine" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }'
}
# The resetting drive's whole-file rate over the steady one's, or how far the
# body got before it was cut.
reset_ratio() {
  local bytes rate steady
  bytes=$(median_of bulk reset-bytes "$1")
  [ -n "$bytes" ] || return 0
  if [ "${bytes%.*}" -lt "$bulk_bytes" ]; then
    awk -v b="$bytes" 'BEGIN { printf "cut %.1fMB", b / 1e6 }'
    return
  fi
  rate=$(median_of bulk reset "$1") steady=$(median_of bulk dav "$1")
  awk -v a="$rate" -v b="$steady" 'BEGIN { printf "%.2f", a / b }'
}

echo
echo "far drive: medians of $rounds interleaved rounds; in RTT (wall time / round-trip time) unless named"
for rtt in $rtts; do
  section="rtt-$rtt"
  header_row "RTT $rtt ms"
  row_key=seek row "seek: new ranged GET after abandoning a body" "<= 1.3" in_rtt
  row_key=tap-list-b2b row "tap: list" "" in_rtt
  row_key=tap-first-b2b row "tap: first byte after the resolve" "<= 1.3" in_rtt
  row_key=tap-first-paused row "  the same, 1 s after the listing" "<= 1.3" in_rtt
  row_key=probe row "ffprobe, MP4 index at the end" "<= 5.5" in_rtt
  row_key=quark-new row "Quark: resolve+first byte, new host" "as today" in_rtt
  row_key=quark-second row "  second file, same host" "sum <= 2.3" in_rtt
  row_key=baidu-cdn row "Baidu: resolve+first byte, CDN redirect" "<= direct" in_rtt
  row_key=baidu-same row "  the link host serves the bytes" "<= direct" in_rtt
  row_key=pulled row "10 abandoned 1 MiB seeks: MiB pulled" "" raw
  row "  / direct" "<= 1.5" pulled_ratio
done
section=bulk
header_row "RTT $bulk_rtt ms, $((bulk_rate / 1000)) kB/s per connection"
row_key=dav row "WebDAV: $((bulk_bytes / 1000000)) MB read (MB/s)" ">= 3.4" raw
row_key=dav-peak digits=0 row "  most connections at once" "<= 4" raw
row_key=quark row "Quark: $((bulk_bytes / 1000000)) MB read (MB/s)" ">= 2.7" raw
row_key=quark-peak digits=0 row "  most connections at once" "<= 3" raw
row_key=baidu row "Baidu: $((bulk_bytes / 1000000)) MB read (MB/s)" "<= 1.1" raw
row_key=baidu-peak digits=0 row "  most connections at once" "1" raw
row_key=play row "ffmpeg -re, 16 Mbit/s video (speed)" ">= 1.0" raw
row "reset every $((reset_every >> 20)) MiB: rate / steady rate" ">= 0.9" reset_ratio
section="rtt-0"
header_row "RTT 0"
row_key=seek row "seek on a new TLS connection: first byte (ms)" "<= 2 x nginx" raw
echo
echo "relay: RTT/2 each way, the TCP handshake as 1 RTT, at most 1 MiB in flight per"
echo "direction (capped: what half an RTT carries), no loss, no slow start. direct: libcurl"
echo "HTTP/1.1 (ffprobe and ffmpeg for their rows); nginx: proxy_pass to the drive with"
echo "kept-alive TLS upstream connections. ffprobe's figure is its time less that of the"
echo "same probe straight to the drive. Connections at once: those carrying a body."
echo "WebDAV: nimbrel; Quark, Baidu: far_engine. Direct trusts the test certificates alone."
for line in "${notes[@]}"; do echo "not measured: $line"; done
# A cell left empty is a run that failed; why, once per reason.
cat "$work/client.log" "$work/ffprobe.log" 2>/dev/null | cut -c1-160 | sort | uniq -c |
  sed 's/^/failed runs: /' || true
