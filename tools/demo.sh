#!/bin/sh
# Builds tavrin, starts the bundled stand-in of the messaging service on
# 127.0.0.1:8443, sends one message through it, and shows both the answer
# and what the stand-in received. Extra arguments go to tavrin.
set -eu
cd "$(dirname "$0")/.."

tools/install-deps.sh cmake g++ make pkg-config libcurl4-openssl-dev \
  libssl-dev nlohmann-json3-dev openssl python3 ca-certificates

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
echo "built build/tavrin" >&2

state=$(mktemp -d)
log="$state/standin.log"
python3 tools/standin/standin.py --port 8443 --state-dir "$state" \
  --ready-file "$state/ready" >"$log" 2>&1 &
standin=$!
trap 'kill "$standin" 2>/dev/null; wait "$standin" 2>/dev/null; rm -rf "$state"' EXIT
trap 'exit 130' INT TERM HUP PIPE
i=0
until [ -e "$state/ready" ]; do
  if ! kill -0 "$standin" 2>/dev/null || [ "$i" -ge 100 ]; then
    echo "demo: the stand-in service did not start:" >&2
    cat "$log" >&2
    exit 1
  fi
  i=$((i + 1))
  sleep 0.1
done

send() {
  echo "\$ tavrin $*" >&2
  status=0
  SSL_CERT_FILE="$state/ca.pem" build/tavrin "$@" || status=$?
  echo "(exit status $status)" >&2
}

if [ "$#" -gt 0 ]; then
  send "$@"
else
  # This stand-in is new and knows no token of an earlier demo: forget any.
  rm -f /tmp/.tavrin/token_1000002.tmp
  set -- -corpid demo-corp -corpsecret demo-secret -agentid 1000002 -user alice
  send "$@" -msg "disk /var is 95% full on db-1"
  echo "a second message reuses the cached token (no token request):" >&2
  send "$@" -msg "disk /var is back to 60% on db-1"
fi
echo >&2
echo "what the stand-in service received:" >&2
grep -v "listening on" "$log" >&2 || true
exit "$status"
