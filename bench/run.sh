#!/bin/bash
# Benchmark: one tavrin message against the curl command line, both talking
# HTTPS (TLS 1.3, certificates verified) to a fast local stand-in of the
# service (nginx with fixed answers). See bench/README.md.
#
#   bench/run.sh [-n RUNS] [-w WARMUP] [--hyperfine]
#                [--portable | --candidate BINARY] [--baseline BINARY]
#
# -n RUNS     measured rounds (default 50; every round runs each command once)
# -w WARMUP   unmeasured rounds first (default 5)
# --hyperfine also time (a) and (c) with hyperfine, as a cross-check
# --candidate BINARY
#             also measure another tavrin build (rows a2 and b2), e.g. one
#             made with different link options; it must have been built with
#             -DSERVICE_HOST=127.0.0.1:<port> too
# --portable  the candidate is the portable static build, made here with
#             tools/portable/build.sh in build/bench-portable (Release), and
#             judged against its own targets
# --baseline BINARY
#             also measure an earlier build to compare the candidate with
#             (rows a0 and b0), e.g. the portable file of an earlier
#             revision; built for the same port
#
# Environment: BENCH_PORT (default 18643), BENCH_KEEP=1 keeps the work
# directory, BENCH_TRUST_MODE=env forces the SSL_CERT_FILE fallback.
# Results are also left in build/bench/results/.
set -euo pipefail

PORT=${BENCH_PORT:-18643}
AGENT=990001
CORPID=benchcorp
SECRET=benchsecret
USER_=alice
MSG='disk /var is 95% full on db-1'
TOKEN=BENCHTOKEN-r4nd0m-0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-0123456789abcdefghijklmnopqrstuvwxyz
# The body tavrin posts for these options, byte for byte.
BODY='{"touser":"alice","toparty":"","totag":"","msgtype":"text","agentid":"990001","text":{"content":"disk /var is 95% full on db-1"}}'
GET_ANSWER="{\"errcode\":0,\"errmsg\":\"ok\",\"access_token\":\"$TOKEN\",\"expires_in\":7200}"
SEND_ANSWER='{"errcode":0,"errmsg":"ok"}'
BASE="https://127.0.0.1:$PORT"
CACHE=/tmp/.tavrin/token_$AGENT.tmp

# shellcheck source=tools/lib/usage.sh
. "$(dirname "$0")/../tools/lib/usage.sh"
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/bench
TAVRIN=$BUILD/tavrin
HARNESS=$BUILD/bench-harness
CURL=$(command -v curl || echo /usr/bin/curl)

# ---------------------------------------------------------------------------
# Second stage: the measurements, run in the private mount namespace (or, as
# a fallback, in the normal one with SSL_CERT_FILE set).
# ---------------------------------------------------------------------------
measure() {
  local work=$BENCH_WORK
  if [ "$BENCH_TRUST" = namespace ]; then
    # The system trust store with the bench CA added, and a /tmp of our own
    # so the machine's real token cache is never touched.
    mount --bind "$work/certs" /etc/ssl/certs
    mount -t tmpfs -o mode=1777 tavrin-bench /tmp
  fi
  mkdir -p /tmp/.tavrin
  chmod 0755 /tmp/.tavrin
  rm -f /tmp/.tavrin/token_$AGENT.*

  local tavrin_args=(-corpid "$CORPID" -corpsecret "$SECRET" -agentid "$AGENT"
    -user "$USER_" -msg "$MSG")
  local send_url="$BASE/cgi-bin/message/send?access_token=$TOKEN"
  local get_url="$BASE/cgi-bin/gettoken?corpid=$CORPID&corpsecret=$SECRET"
  local curl_post=("$CURL" -sS -X POST -H 'Content-Type: application/json'
    --data-binary "$BODY" "$send_url")
  local curl_get=("$CURL" -sS "$get_url")
  # (d) as a shell script writes it: fetch the token, cut it out, post.
  local script
  script="token=\$($CURL -sS '$get_url' | sed -n 's/.*\"access_token\":\"\\([^\"]*\\)\".*/\\1/p') && [ -n \"\$token\" ] && $CURL -sS -X POST -H 'Content-Type: application/json' --data-binary '$BODY' \"$BASE/cgi-bin/message/send?access_token=\$token\""

  # Sanity: every form works and trusts the service through the default
  # store (or SSL_CERT_FILE in the fallback).
  local out
  out=$("$TAVRIN" "${tavrin_args[@]}")
  [ "$out" = "$SEND_ANSWER" ] || { echo "bench: tavrin answered: $out" >&2; exit 1; }
  [ "$(cat "$CACHE")" = "$TOKEN" ] || { echo "bench: tavrin did not cache the token" >&2; exit 1; }
  out=$("${curl_post[@]}")
  [ "$out" = "$SEND_ANSWER" ] || { echo "bench: curl answered: $out" >&2; exit 1; }
  out=$(/bin/sh -c "$script")
  [ "$out" = "$SEND_ANSWER" ] || { echo "bench: the script answered: $out" >&2; exit 1; }

  local cands=() cand_ratios=()
  if [ -n "$BENCH_CANDIDATE" ]; then
    out=$("$BENCH_CANDIDATE" "${tavrin_args[@]}")
    [ "$out" = "$SEND_ANSWER" ] || { echo "bench: the candidate answered: $out" >&2; exit 1; }
    cands=(--cmd a2 --write "$CACHE" "$TOKEN" --expect "$SEND_ANSWER" -- "$BENCH_CANDIDATE" "${tavrin_args[@]}"
      --cmd b2 --unlink "$CACHE" --expect "$SEND_ANSWER" -- "$BENCH_CANDIDATE" "${tavrin_args[@]}")
    cand_ratios=(--ratio a2 c --ratio b2 d --ratio a2 a)
  fi
  if [ -n "$BENCH_BASELINE" ]; then
    out=$("$BENCH_BASELINE" "${tavrin_args[@]}")
    [ "$out" = "$SEND_ANSWER" ] || { echo "bench: the baseline answered: $out" >&2; exit 1; }
    cands+=(--cmd a0 --write "$CACHE" "$TOKEN" --expect "$SEND_ANSWER" -- "$BENCH_BASELINE" "${tavrin_args[@]}"
      --cmd b0 --unlink "$CACHE" --expect "$SEND_ANSWER" -- "$BENCH_BASELINE" "${tavrin_args[@]}")
    cand_ratios+=(--ratio a0 c --ratio b0 d)
    [ -z "$BENCH_CANDIDATE" ] || cand_ratios+=(--ratio a2 a0 --ratio b2 b0)
  fi

  echo "bench: $BENCH_RUNS rounds (+$BENCH_WARMUP warm-up), commands alternating..." >&2
  cat /proc/loadavg >"$work/load.before"
  "$HARNESS" -n "$BENCH_RUNS" -w "$BENCH_WARMUP" -r "$work/raw.tsv" \
    --cmd a --write "$CACHE" "$TOKEN" --expect "$SEND_ANSWER" -- "$TAVRIN" "${tavrin_args[@]}" \
    --cmd b --unlink "$CACHE" --expect "$SEND_ANSWER" -- "$TAVRIN" "${tavrin_args[@]}" \
    --cmd c --expect "$SEND_ANSWER" -- "${curl_post[@]}" \
    --cmd d_get --expect "$TOKEN" -- "${curl_get[@]}" \
    --cmd d_sh --expect "$SEND_ANSWER" -- /bin/sh -c "$script" \
    "${cands[@]}" \
    --sum d d_get c \
    --ratio a c --ratio b d --ratio b d_sh "${cand_ratios[@]}" \
    >"$work/summary.tsv"
  cat /proc/loadavg >"$work/load.after"

  # The cached runs must not have asked for a token, the others must have:
  # the service's log has one token request per b, d_get and d_sh run (b2
  # and b0 too), plus one each from the tavrin and script checks above.
  local rounds=$((BENCH_RUNS + BENCH_WARMUP)) per_round=3 seen want
  [ -z "$BENCH_CANDIDATE" ] || per_round=$((per_round + 1))
  [ -z "$BENCH_BASELINE" ] || per_round=$((per_round + 1))
  want=$((2 + rounds * per_round))
  seen=$(grep -c '^GET /cgi-bin/gettoken$' "$work/nginx/access.log" || true)
  if [ "$seen" != "$want" ]; then
    echo "bench: the service saw $seen token requests, expected $want" >&2
    exit 1
  fi

  if [ "$BENCH_HYPERFINE" = 1 ]; then
    printf %s "$TOKEN" >"$work/token.seed"
    chmod 0600 "$work/token.seed"
    echo "bench: hyperfine cross-check of a and c (runs in blocks, not alternating)..." >&2
    local cmd_a cmd_c
    cmd_a=$(printf '%q ' "$TAVRIN" "${tavrin_args[@]}")
    cmd_c=$(printf '%q ' "${curl_post[@]}")
    hyperfine -N --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS" --style basic \
      --export-json "$work/hyperfine.json" \
      -n a --prepare "cp $work/token.seed $CACHE" "$cmd_a" \
      -n c --prepare true "$cmd_c" \
      >"$work/hyperfine.txt" 2>&1 || { cat "$work/hyperfine.txt" >&2; exit 1; }
  fi

  # Instruction counts, one run each. valgrind makes TLS slow; tavrin keeps
  # its own time limits (1 s for the message), so its run may fail there:
  # the count is reported either way, with the outcome.
  echo "bench: callgrind runs of a and c..." >&2
  callgrind a "$TAVRIN" "${tavrin_args[@]}"
  callgrind c "${curl_post[@]}"
  if [ -n "$BENCH_CANDIDATE" ]; then callgrind a2 "$BENCH_CANDIDATE" "${tavrin_args[@]}"; fi
  if [ -n "$BENCH_BASELINE" ]; then callgrind a0 "$BENCH_BASELINE" "${tavrin_args[@]}"; fi
}

# callgrind NAME ARGV...: one run under callgrind with a fresh token cache;
# leaves callgrind.NAME.{out,stdout,stderr,status} in the work directory.
callgrind() {
  local name=$1 st=0
  shift
  printf %s "$TOKEN" >"$CACHE"
  chmod 0600 "$CACHE"
  timeout 600 valgrind --tool=callgrind --callgrind-out-file="$BENCH_WORK/callgrind.$name.out" \
    "$@" >"$BENCH_WORK/callgrind.$name.stdout" 2>"$BENCH_WORK/callgrind.$name.stderr" || st=$?
  echo "$st" >"$BENCH_WORK/callgrind.$name.status"
}

if [ "${BENCH_STAGE:-}" = measure ]; then
  measure
  exit 0
fi

# ---------------------------------------------------------------------------
# First stage: tools, build, certificates, the local service.
# ---------------------------------------------------------------------------
RUNS=50
WARMUP=5
HYPERFINE=0
CANDIDATE=
BASELINE=
PORTABLE=0
while [ $# -gt 0 ]; do
  case $1 in
    -n) RUNS=$2; shift 2 ;;
    -w) WARMUP=$2; shift 2 ;;
    --hyperfine) HYPERFINE=1; shift ;;
    --candidate) CANDIDATE=$(readlink -f "$2"); shift 2 ;;
    --baseline) BASELINE=$(readlink -f "$2"); shift 2 ;;
    --portable) PORTABLE=1; shift ;;
    -h|--help) usage_asked ;;
    *) echo "bench: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ "$RUNS" -lt 30 ]; then echo "bench: use at least 30 runs" >&2; exit 2; fi

tools/install-deps.sh cmake g++ make pkg-config libcurl4-openssl-dev libssl-dev \
  nlohmann-json3-dev curl ca-certificates openssl nginx-light hyperfine \
  valgrind time util-linux

echo "bench: building $TAVRIN (Release, service 127.0.0.1:$PORT)..." >&2
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DSERVICE_HOST="127.0.0.1:$PORT" >/dev/null
cmake --build "$BUILD" -j 2 >/dev/null
g++ -std=c++20 -O2 -Wall -Wextra -o "$HARNESS" bench/harness.cc
if [ "$PORTABLE" = 1 ]; then
  echo "bench: building the portable build in build/bench-portable (Release, service 127.0.0.1:$PORT)..." >&2
  tools/portable/build.sh "$ROOT/build/bench-portable" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_TESTING=OFF -DSERVICE_HOST="127.0.0.1:$PORT" >"$BUILD/portable.log" 2>&1 ||
    { tail -n 30 "$BUILD/portable.log" >&2; exit 1; }
  CANDIDATE=$ROOT/build/bench-portable/tavrin
fi

WORK=$(mktemp -d /var/tmp/tavrin-bench.XXXXXX)
chmod 0755 "$WORK"
NGINX_PID=
cleanup() {
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null || true
    wait "$NGINX_PID" 2>/dev/null || true
  fi
  if [ "${TRUST:-}" = env ]; then rm -f /tmp/.tavrin/token_$AGENT.* 2>/dev/null || true; fi
  if [ "${BENCH_KEEP:-0}" = 1 ]; then
    echo "bench: work directory kept: $WORK" >&2
  else
    rm -rf "$WORK"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

# A throwaway CA and a server certificate for 127.0.0.1 signed by it.
(
  cd "$WORK"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=tavrin bench CA $(date +%s)" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign"
  openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
    -subj "/CN=127.0.0.1"
  cat >server.ext <<'EOF'
basicConstraints = CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
EOF
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
    -out server.pem -days 2 -extfile server.ext
) >"$WORK/openssl.log" 2>&1 || { cat "$WORK/openssl.log" >&2; exit 1; }

# nginx: own prefix, config, pid and logs in the work directory.
mkdir -p "$WORK/nginx/tmp"
user_line=
if [ "$(id -u)" -eq 0 ]; then user_line="user $(id -un) $(id -gn);"; fi
cat >"$WORK/nginx/nginx.conf" <<EOF
$user_line
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 256; }
http {
  log_format bench '\$request_method \$uri';
  access_log $WORK/nginx/access.log bench;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_timeout 75s;
  server {
    listen 127.0.0.1:$PORT ssl;
    ssl_certificate $WORK/server.pem;
    ssl_certificate_key $WORK/server.key;
    ssl_protocols TLSv1.3;
    default_type application/json;
    location = /cgi-bin/gettoken { return 200 '$GET_ANSWER'; }
    location = /cgi-bin/message/send { return 200 '$SEND_ANSWER'; }
    location / { return 404; }
  }
}
EOF
nginx -p "$WORK/nginx/" -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
i=0
until "$CURL" -sS -o /dev/null --cacert "$WORK/ca.pem" "$BASE/cgi-bin/message/send" 2>/dev/null; do
  if ! kill -0 "$NGINX_PID" 2>/dev/null || [ "$i" -ge 100 ]; then
    echo "bench: nginx did not start on 127.0.0.1:$PORT:" >&2
    cat "$WORK/nginx/error.log" >&2 || true
    exit 1
  fi
  i=$((i + 1))
  sleep 0.05
done

# The system trust store plus the bench CA, as a copy to mount over
# /etc/ssl/certs: the hashed links (for tavrin) and the bundle file (for
# curl) both gain the CA, nothing else changes.
cp -a /etc/ssl/certs "$WORK/certs"
cp "$WORK/ca.pem" "$WORK/certs/tavrin-bench-ca.pem"
cat "$WORK/ca.pem" >>"$WORK/certs/ca-certificates.crt"
openssl rehash "$WORK/certs" >/dev/null 2>&1 || true
ca_hash=$(openssl x509 -in "$WORK/ca.pem" -noout -hash)
if [ ! -e "$WORK/certs/$ca_hash.0" ]; then
  echo "bench: openssl rehash made no link for the bench CA" >&2
  exit 1
fi

# Where the measurements run. Root: a private mount namespace; otherwise a
# user namespace, if the kernel allows it; else the normal namespace with
# SSL_CERT_FILE naming the CA alone (which favours curl: it then loads one
# certificate instead of the system bundle).
if [ "${BENCH_TRUST_MODE:-}" = env ]; then  # to try the fallback on purpose
  TRUST="env"; NS=()
elif [ "$(id -u)" -eq 0 ] && unshare -m --propagation private true 2>/dev/null; then
  TRUST=namespace; NS=(unshare -m --propagation private)
elif unshare -U -r -m --propagation private true 2>/dev/null; then
  TRUST=namespace; NS=(unshare -U -r -m --propagation private)
else
  TRUST="env"; NS=()
fi

envs=(-u SSL_CERT_FILE -u SSL_CERT_DIR -u CURL_CA_BUNDLE -u OPENSSL_CONF
  -u HTTPS_PROXY -u https_proxy -u HTTP_PROXY -u http_proxy -u ALL_PROXY
  -u all_proxy -u NO_PROXY -u no_proxy -u XDG_CONFIG_HOME -u CURL_HOME)
mkdir -p "$WORK/home"
envs+=(HOME="$WORK/home" LC_ALL=C BENCH_STAGE=measure BENCH_WORK="$WORK"
  BENCH_TRUST="$TRUST" BENCH_RUNS="$RUNS" BENCH_WARMUP="$WARMUP"
  BENCH_HYPERFINE="$HYPERFINE" BENCH_CANDIDATE= BENCH_BASELINE=)
if [ "$TRUST" = env ]; then envs+=(SSL_CERT_FILE="$WORK/ca.pem"); fi
# Copies, since the namespace has a /tmp of its own.
if [ -n "$CANDIDATE" ]; then
  mkdir "$WORK/candidate"
  cp "$CANDIDATE" "$WORK/candidate/tavrin"
  envs+=(BENCH_CANDIDATE="$WORK/candidate/tavrin")
fi
if [ -n "$BASELINE" ]; then
  mkdir "$WORK/baseline"
  cp "$BASELINE" "$WORK/baseline/tavrin"
  envs+=(BENCH_BASELINE="$WORK/baseline/tavrin")
fi

"${NS[@]}" env "${envs[@]}" /bin/bash "$ROOT/bench/run.sh"

# ---------------------------------------------------------------------------
# Report.
# ---------------------------------------------------------------------------
RESULTS=$BUILD/results
mkdir -p "$RESULTS"
rm -f "$RESULTS"/*

REVISION=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo "an unknown revision")
if ! git -C "$ROOT" diff --quiet HEAD -- src CMakeLists.txt 2>/dev/null; then
  REVISION="$REVISION with uncommitted changes in src/ or CMakeLists.txt"
fi
SUMMARY=$ROOT/bench/callgrind-summary.awk
for r in a c a2 a0; do
  if [ -s "$WORK/callgrind.$r.out" ]; then
    awk -f "$SUMMARY" "$WORK/callgrind.$r.out" >"$WORK/callgrind.$r.tsv"
  fi
done
ir() { awk -F'\t' '$1 == "TOTAL" { print $2 }' "$WORK/callgrind.$1.tsv" 2>/dev/null || true; }
outcome() { # NAME: how the run under callgrind went
  local st
  st=$(cat "$WORK/callgrind.$1.status")
  if [ "$st" = 0 ] && [ "$(cat "$WORK/callgrind.$1.stdout")" = "$SEND_ANSWER" ]; then
    echo "run succeeded"
  else
    echo "run FAILED (exit $st): $(awk '!/^==/ && n++ < 3' "$WORK/callgrind.$1.stderr" | tr '\n' ' ')"
  fi
}
IR_A=$(ir a)
IR_C=$(ir c)
IR_A2=$(ir a2)
IR_A0=$(ir a0)

{
  echo "tavrin benchmark, $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')), Linux $(uname -r)"
  echo "service: nginx $(nginx -v 2>&1 | sed 's|.*/||') on 127.0.0.1:$PORT, TLS 1.3, RSA-2048 certificate from a throwaway CA, HTTP/1.1"
  echo "clients: tavrin at $REVISION (build/bench, Release); $("$CURL" -V | awk 'NR == 1 { print $1, $2, $3, $4, $5 }')"
  if [ "$TRUST" = namespace ]; then
    echo "trust: the system store with the bench CA added (private mount namespace); no SSL_CERT_* set"
  else
    echo "trust: FALLBACK, no mount namespace could be made: SSL_CERT_FILE=<the bench CA alone> for"
    echo "       tavrin and curl; curl then skips the system bundle, which favours it"
  fi
  echo "runs: $RUNS measured rounds after $WARMUP warm-up rounds, the commands alternating within each round; medians"
  echo "load average before/after: $(cut -d' ' -f1-3 "$WORK/load.before") / $(cut -d' ' -f1-3 "$WORK/load.after")"
  echo
  echo "  a      tavrin, token cached (a fresh cache file before each run)"
  echo "  b      tavrin, cache miss (cache file removed before each run): token GET + POST on one connection"
  echo "  c      curl -sS -X POST -H 'Content-Type: application/json' --data-binary JSON URL"
  echo "  d      curl token GET + curl POST: the sum of two separately timed curl runs of the same round"
  echo "         (d_get and c; peak RSS is the larger of the two)"
  echo "  d_sh   sh -c 'token=\$(curl GET | sed ...) && curl POST', as a shell script does it"
  if [ "$PORTABLE" = 1 ]; then
    echo "  a2 b2  as a and b, with the portable static build (tools/portable/build.sh, Release)"
  elif [ -n "$CANDIDATE" ]; then
    echo "  a2 b2  as a and b, with the candidate $CANDIDATE"
  fi
  if [ -n "$BASELINE" ]; then
    echo "  a0 b0  as a and b, with the baseline $BASELINE"
  fi
  echo
  printf "  %-6s %10s %17s %10s %18s %11s\n" "" "wall ms" "(IQR)" "CPU ms" "(user / sys)" "peak RSS"
  awk -F'\t' 'NR > 1 && $1 !~ /^ratio:/ {
      printf "  %-6s %10.2f  (%6.2f-%6.2f) %10.2f  (%6.2f / %6.2f) %7.0f KiB\n", $1, $3, $4, $5, $6, $7, $8, $9 }' "$WORK/summary.tsv"
  echo
  echo "ratios: 'paired' is the median over the rounds of x/y within a round (with its IQR), the"
  echo "figure the targets are judged on; 'of medians' divides the medians of the table above"
  printf "  %-22s %7s %17s %11s   %s\n" "" "paired" "(IQR)" "of medians" "target"
  awk -F'\t' -v ira="$IR_A" -v irc="$IR_C" -v ira2="$IR_A2" -v ira0="$IR_A0" -v portable="$PORTABLE" '
    $1 !~ /^ratio:/ && NR > 1 { w[$1] = $3; c[$1] = $6; m[$1] = $9 }
    $1 ~ /^ratio:/ {
      k = substr($1, 7); pw[k] = $3; pw1[k] = $4; pw3[k] = $5; pc[k] = $6; pc1[k] = $7; pc3[k] = $8; pm[k] = $9
    }
    # A target is "<= X", "< X" (lower than) or "aim X" (shown, not a
    # requirement); empty for none.
    function verdict(p, target,   op, t) {
      if (target == "") return ""
      split(target, t, " ")
      if (t[1] == "<") return sprintf("%-8s %s", target, (p < t[2]) ? "met" : "MISSED")
      if (t[1] == "aim") return sprintf("%-8s %s", target, (p <= t[2]) ? "reached" : "not reached")
      return sprintf("%-8s %s", target, (p <= t[2]) ? "met" : "MISSED")
    }
    function line(label, p, p1, p3, om, target) {
      if (p1 == "") printf "  %-22s %7.3f %17s %11.3f   %s\n", label, p, "", om, verdict(p, target)
      else printf "  %-22s %7.3f   (%5.3f-%5.3f) %11.3f   %s\n", label, p, p1, p3, om, verdict(p, target)
    }
    function pair(x, y, tw, tc, tm,   k) {
      k = x "/" y
      if (!(k in pw)) return
      line(k " wall", pw[k], pw1[k], pw3[k], w[x] / w[y], tw)
      line(k " CPU", pc[k], pc1[k], pc3[k], c[x] / c[y], tc)
      line(k " peak RSS", pm[k], "", "", m[x] / m[y], tm)
    }
    function instructions(x, y, ix, iy, target) {
      if (ix == "" || iy == "") return
      printf "  %-22s %7.3f %17s %11s   %s\n", x "/" y " instructions", ix / iy, "", "", verdict(ix / iy, target)
    }
    END {
      pair("a", "c", "<= 0.55", "<= 0.55", "<= 1")
      pair("b", "d", "<= 0.3", "<= 0.3", "<= 1")
      instructions("a", "c", ira, irc, "<= 0.15")
      pair("b", "d_sh", "", "", "")
      # The portable build has targets of its own, and wall and CPU time
      # lower than the baseline (an earlier portable file) in the same run.
      if (portable) {
        pair("a2", "c", "aim 0.15", "aim 0.15", "<= 0.35")
        instructions("a2", "c", ira2, irc, "<= 0.045")
        pair("b2", "d", "<= 0.09", "<= 0.09", "")
      } else {
        pair("a2", "c", "", "", "")
        instructions("a2", "c", ira2, irc, "")
        pair("b2", "d", "", "", "")
      }
      pair("a2", "a", "", "", "")
      pair("a0", "c", "", "", "")
      instructions("a0", "c", ira0, irc, "")
      pair("b0", "d", "", "", "")
      pair("a2", "a0", "< 1", "< 1", "")
      instructions("a2", "a0", ira2, ira0, "")
      pair("b2", "b0", "< 1", "< 1", "")
    }' "$WORK/summary.tsv"
  echo
  echo "instructions (valgrind --tool=callgrind, total Ir, one run each):"
  for r in a c a2 a0; do
    [ -e "$WORK/callgrind.$r.status" ] || continue
    printf "  %-3s %13s  %s\n" "$r" "$(ir $r | sed ':a;s/\B[0-9]\{3\}\>/,&/;ta')" "$(outcome $r)"
  done
  if [ "$HYPERFINE" = 1 ]; then
    echo
    echo "hyperfine cross-check (wall; runs in blocks, not alternating; means):"
    grep -E 'Benchmark|Time' "$WORK/hyperfine.txt" | sed 's/^/  /'
  fi
  for r in a c a2 a0; do
    [ -s "$WORK/callgrind.$r.tsv" ] || continue
    echo
    echo "where the instructions of ($r) go: self cost per shared object, then the top functions"
    grep '^OBJ' "$WORK/callgrind.$r.tsv" | sort -t"$(printf '\t')" -k2,2 -rn |
      awk -F'\t' 'NR <= 8 { printf "  %13d  %5.1f%%  %s\n", $2, $3, $4 }'
    echo "  --"
    grep '^FN' "$WORK/callgrind.$r.tsv" | sort -t"$(printf '\t')" -k2,2 -rn |
      awk -F'\t' 'NR <= 12 { f = $4; if (length(f) > 60) f = substr(f, 1, 57) "..."; printf "  %13d  %5.1f%%  %s  [%s]\n", $2, $3, f, $5 }'
  done
} | tee "$RESULTS/report.txt"
cp "$WORK/summary.tsv" "$WORK/raw.tsv" "$WORK"/callgrind.*.out "$RESULTS/" 2>/dev/null || true
echo "bench: report and raw figures in ${RESULTS#"$ROOT"/}/" >&2
