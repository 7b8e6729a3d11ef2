#!/bin/sh
# Runs one end-to-end test module (or any unittest names) inside the
# namespaces of tools/isolate.sh: a private /tmp, so the machine's token
# cache in /tmp/.tavrin is never touched, and a network of nothing but
# loopback. Where those cannot be made, it stops with an error.
set -eu
here=$(cd "$(dirname "$0")" && pwd -P)
cd "$here"
exec "$here/../../tools/isolate.sh" "${PYTHON:-python3}" -m unittest -v "$@"
