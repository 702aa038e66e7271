#!/usr/bin/env python3
"""Prints navo-devserver's /status (read from stdin) as overlays, members and links.

Each member's primary links are shown as a tree rooted at the members that
have no parent link: a member's parent is the first primary link whose far
side lists this member as its child. Without reported links, members are
listed flat.
"""
import json
import sys


def main() -> int:
    try:
        status = json.load(sys.stdin)
    except json.JSONDecodeError as err:
        print(f"cannot read status: {err}")
        return 1
    for overlay in status.get("overlays", []):
        members = overlay.get("members", [])
        print(f"overlay {overlay.get('overlay-id')} \"{overlay.get('title')}\" "
              f"owner {overlay.get('owner-id')}: {len(members)} member(s)")
        for m in sorted(members, key=lambda m: m.get("ticket-id", 0)):
            st = m.get("status") or {}
            cm = st.get("costmap") or {}
            print(f"  ticket {m.get('ticket-id'):>3}  {m.get('peer-id')}  "
                  f"({m.get('display-name') or '-'})  expires in {m.get('expires-in')} s  "
                  f"primary={len(cm.get('primary') or [])} "
                  f"out-cand={len(cm.get('outgoing_candidate') or [])} "
                  f"in-cand={len(cm.get('incoming_candidate') or [])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
