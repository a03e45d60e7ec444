#!/usr/bin/env python3
"""Checks that includes only point down the layers.

  base <- proxy <- archive, threadlist, local, search <- app;  shell is used by app only;
  tls (the TLS streams and certificates) sits beside proxy, on base.

A source under a folder on the left of the table below may include only the
folders on its right (its own folder included). Tests include anything.

  include_graph.py SOURCE_DIR     exit 1 and name every include that points up
"""
import os
import re
import sys

FEATURES = {"archive", "threadlist", "local", "search"}
ALLOWED = {
    "base": {"base"},
    "proxy": {"base", "proxy"},
    "tls": {"base", "proxy", "tls"},
    "archive": {"base", "proxy", "tls"} | FEATURES,
    "threadlist": {"base", "proxy", "tls"} | FEATURES,
    "local": {"base", "proxy", "tls"} | FEATURES,
    "search": {"base", "proxy", "tls"} | FEATURES,
    "shell": {"base", "proxy", "shell"},
    "app": {"base", "proxy", "tls", "shell", "app"} | FEATURES,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    bad = []
    for layer, allowed in ALLOWED.items():
        for folder, _, files in os.walk(os.path.join(root, layer)):
            for name in files:
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m is None or "/" not in m.group(1):
                            continue  # a header beside the source
                        target = m.group(1).split("/")[0]
                        if target in ALLOWED and target not in allowed:
                            rel = os.path.relpath(path, root)
                            bad.append(f"{rel}:{number}: {layer}/ includes {m.group(1)}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
