"""Reads `perf script` output with call chains and tells how much of the samples fall inside the
host's hook (PostReadRequest), what the hook calls directly, and which leaf functions it ends in.

    perf script -i perf.data | python3 bench/perf_hook_share.py [top]
"""
import collections
import re
import sys

HOOK = "PostReadRequest"
FRAME = re.compile(r"\s+[0-9a-f]+\s+(.*?)\s+\((.*)\)\s*$")


def main():
    top = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    total = inside = 0
    leaves = collections.Counter()
    callees = collections.Counter()
    frames = []

    def flush():
        nonlocal total, inside
        if not frames:
            return
        total += 1
        for i, frame in enumerate(frames):
            if HOOK in frame:
                inside += 1
                leaves[frames[0]] += 1
                callees[frames[i - 1] if i > 0 else "(the hook itself)"] += 1
                break

    for line in sys.stdin:
        if not line.strip():
            flush()
            frames = []
            continue
        match = FRAME.match(line)
        if match and line[0] in " \t":
            symbol = match.group(1).split("+0x")[0]
            frames.append(f"{symbol} [{match.group(2).split('/')[-1]}]")
    flush()

    share = lambda n: 100.0 * n / max(total, 1)
    print(f"samples {total}, inside the host's hook {inside} ({share(inside):.2f}%)")
    print("-- called directly by the hook")
    for symbol, n in callees.most_common(12):
        print(f"{share(n):6.2f}%  {symbol}")
    print("-- leaf functions under the hook")
    for symbol, n in leaves.most_common(top):
        print(f"{share(n):6.2f}%  {symbol}")


if __name__ == "__main__":
    main()
