#!/bin/sh
# Builds tavrin for the bundled stand-in of the messaging service (in
# build/demo, whatever build/ is configured for), starts the stand-in on
# 127.0.0.1:8443, sends a message through it and a second one with the cached
# token, and shows the answers and what the stand-in received (the secret and
# tokens masked). Options, when given, are sent once instead: each replaces
# the demo's option of its name, and the demo's others (its credentials
# among them) stay.
#
# Everything after the build runs in namespaces of its own (tools/isolate.sh):
# a private /tmp, so the demo leaves no token in the machine's token cache,
# and a network of nothing but loopback, so nothing else on the machine can
# hold its port.
set -eu
cd "$(dirname "$0")/.."
build=build/demo

if [ "${1-}" != "--isolated" ]; then
  tools/install-deps.sh cmake g++ make pkg-config libcurl4-openssl-dev \
    libssl-dev nlohmann-json3-dev openssl python3 ca-certificates util-linux \
    mount
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
    -DSERVICE_HOST=127.0.0.1:8443 >/dev/null
  cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
  echo "built $build/tavrin (for the stand-in at 127.0.0.1:8443)" >&2
  exec tools/isolate.sh tools/demo.sh --isolated "$@"
fi
shift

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

# The command line as it can be pasted back into a shell: each argument
# quoted where it needs it; a secret other than the demo's shows as ******.
show() {
  line="\$ tavrin"
  secret_next=0
  for arg in "$@"; do
    if [ "$secret_next" -eq 1 ] && [ "$arg" != demo-secret ]; then
      arg='******'
    else
      case $arg in
        -corpsecret=demo-secret | --corpsecret=demo-secret) ;;
        -corpsecret=* | --corpsecret=*) arg="${arg%%=*}=******" ;;
        '' | *[!A-Za-z0-9_./:=@%+,-]*)
          arg="'$(printf '%s' "$arg" | sed "s/'/'\\\\''/g")'"
          ;;
      esac
    fi
    secret_next=0
    case $arg in
      -corpsecret | --corpsecret) secret_next=1 ;;
    esac
    line="$line $arg"
  done
  printf '%s\n' "$line" >&2
}

send() {
  show "$@"
  status=0
  SSL_CERT_FILE="$state/ca.pem" "$build/tavrin" "$@" || status=$?
  echo "(exit status $status)" >&2
}

# given NAME: whether the options in "$@" name NAME (-NAME or --NAME, its
# value next or after "="), read as tavrin reads them: each takes a value,
# and "--", "-" or an argument without a dash ends them.
given() {
  name=$1
  shift
  while [ "$#" -gt 0 ]; do
    case $1 in
      - | -- | [!-]*) return 1 ;;
    esac
    option=${1#-}
    option=${option#-}
    shift
    case $option in
      "$name" | "$name"=*) return 0 ;;
      *=*) ;;
      *) [ "$#" -eq 0 ] || shift ;;
    esac
  done
  return 1
}

msg="disk /var is 95% full on db-1"
if [ "$#" -gt 0 ]; then
  demo=
  for name in corpid corpsecret agentid user msg; do
    given "$name" "$@" || demo="$demo $name"
  done
  # The demo's options not given, then the given ones.
  given=$#
  for name in $demo; do
    case $name in
      corpid) set -- "$@" -corpid demo-corp ;;
      corpsecret) set -- "$@" -corpsecret demo-secret ;;
      agentid) set -- "$@" -agentid 1000002 ;;
      user) set -- "$@" -user alice ;;
      msg) set -- "$@" -msg "$msg" ;;
    esac
  done
  # The demo's options to the front.
  i=0
  while [ "$i" -lt "$given" ]; do
    set -- "$@" "$1"
    shift
    i=$((i + 1))
  done
  send "$@"
else
  set -- -corpid demo-corp -corpsecret demo-secret -agentid 1000002 -user alice
  send "$@" -msg "$msg"
  if [ "$status" -eq 0 ]; then
    echo >&2
    echo "a second message reuses the token the first one cached" \
      "(no token request):" >&2
    send "$@" -msg "disk /var is back to 60% on db-1"
  fi
fi
echo >&2
echo "what the stand-in service received (secret and tokens masked):" >&2
grep -v "listening on" "$log" |
  sed -e 's/\(corpsecret=\)[^&| ]*/\1******/g' \
    -e 's/\(access_token=\)[^&| ]*/\1******/g' >&2 || true
exit "$status"
