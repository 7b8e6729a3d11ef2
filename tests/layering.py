#!/usr/bin/env python3
"""Checks that includes between the folders of src/ run one way only.

    app/  queue/              the entries: tavrin's options and run; the
                              companion program that keeps what could
                              not be delivered (it runs tavrin, and so
                              uses neither stage)
    token/  message/          the two stages of a run
    common/                   what the stages share: Settings, the Reporter,
                              exit statuses, the exchange with the service
    net/ ini/ flags/          the platform layers (ini/ reads UTF-8 with json/)
    json/ platform/

A folder may include itself and the folders listed for it below; anything
else (an include upward, or sideways between the stages) is reported with
the file and line. Exits 1 when there is any.

    tests/layering.py [SRC_DIR]
"""

import os
import re
import sys

LAYERS = {"net", "json", "ini", "flags", "platform"}
ALLOWED = {
    "app": {"token", "message", "common"} | LAYERS,
    "queue": {"common"} | LAYERS,
    "token": {"common"} | LAYERS,
    "message": {"common"} | LAYERS,
    "common": LAYERS,
    "net": set(),
    "json": set(),
    "ini": {"json"},  # its white space is Unicode: json/utf8.h decodes it
    "flags": set(),
    "platform": set(),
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
