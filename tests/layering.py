#!/usr/bin/env python3
"""Checks that includes between the folders of src/ run one way only: down.

The map of src/, floor by floor from the top:

    app/        the entry: main, the options, the run (token, then message)
    queue/      the companion entry, tavrin-queue: it keeps what could not
                be delivered and runs tavrin to send it, so it uses neither
                stage nor the service
    token/      the token stage: the request, the cache file and its lock,
                the configuration file, the answer's decoder
    message/    the message stage: the record and its JSON, the send, the
                verdict read from the answer
    service/    the service itself: its origin, paths and time limits, and
                one exchange with it, reported in the service's words
    net/        HTTPS through libcurl (the client, the proxy and trust
                settings, the TLS library), request addresses
    ini/        the configuration file's format
    flags/      the command-line flag parser
    json/       the JSON string encoder
    common/     the shared vocabulary: Settings, exit statuses, the secret
                mask, the Reporter through which every message goes
    platform/   the system: descriptors, paths, writing and reading whole,
                private directories, files stored in one step
    text/       UTF-8: decoding, scrubbing

A folder may include itself and the folders of the floors below its own;
anything else (an include upward, or sideways between two folders of one
floor) is reported with the file and line. Exits 1 when there is any.

    tests/layering.py [SRC_DIR]
"""

import os
import re
import sys

# From the top down; the folders of one floor never include each other.
FLOORS = [
    {"app", "queue"},
    {"token", "message"},
    {"service"},
    {"net", "ini", "flags", "json"},
    {"common"},
    {"platform", "text"},
]
ALLOWED = {
    folder: set().union(*FLOORS[level + 1:])
    for level, floor in enumerate(FLOORS)
    for folder in floor
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')


def violations(src):
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in ALLOWED:
            yield f"{folder}/: a folder the layering does not know; add it"
            continue
        for name in sorted(os.listdir(path)):
            with open(os.path.join(path, name), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m[1] != folder and m[1] not in ALLOWED[folder]:
                        yield (f"{folder}/{name}:{number}: includes "
                               f"{m[1]}/, which lies above or beside {folder}/")


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "src")
    found = list(violations(src))
    for v in found:
        print(v)
    print(f"layering: {'ok' if not found else f'{len(found)} wrong includes'}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
