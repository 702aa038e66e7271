#!/usr/bin/env python3
"""Prints navo-devserver's /status (read from stdin) as overlays and trees.

Members report the peer ids of their primary links (parent and children
alike). The tree is rebuilt from those reports by walking from the owner's
member: every member reached through a primary link for the first time is a
child of the member it was reached from. Members that cannot be reached, and
primary links that would close a cycle, are listed separately.
"""
import json
import sys


def primary_links(member):
    status = member.get("status") or {}
    return (status.get("costmap") or {}).get("primary") or []


def main() -> int:
    try:
        status = json.load(sys.stdin)
    except json.JSONDecodeError as err:
        print(f"cannot read status: {err}")
        return 1
    for overlay in status.get("overlays", []):
        members = {m["peer-id"]: m for m in overlay.get("members", [])}
        print(f"overlay {overlay.get('overlay-id')} \"{overlay.get('title')}\" "
              f"owner {overlay.get('owner-id')}: {len(members)} member(s)")
        owner = overlay.get("owner-id")
        roots = [p for p in members if p.split(";")[0] == owner] or sorted(
            members, key=lambda p: members[p].get("ticket-id", 0))[:1]
        seen, cycles = set(), []

        def show(peer, depth, parent):
            seen.add(peer)
            m = members[peer]
            st = m.get("status") or {}
            print(f"  {'    ' * depth}{peer} ({m.get('display-name') or '-'}, ticket "
                  f"{m.get('ticket-id')}, out-cand {st.get('num_out_candidate', 0)}, "
                  f"in-cand {st.get('num_in_candidate', 0)})")
            for other in primary_links(m):
                if other == parent or other not in members:
                    continue
                if other in seen:
                    cycles.append((peer, other))
                    continue
                show(other, depth + 1, peer)

        for root in roots:
            show(root, 0, None)
        rest = [p for p in members if p not in seen]
        if rest:
            print("  not in the tree: " + ", ".join(rest))
        if cycles:
            print("  links closing a cycle: " + ", ".join(f"{a}-{b}" for a, b in cycles))
    return 0


if __name__ == "__main__":
    sys.exit(main())
