"""Per-request inclusive instructions of functions, from two callgrind profiles of one setup that
differ only in the number of requests served (bench/apache_instructions.sh).

    python3 callgrind_functions.py LOW.out HIGH.out REQUESTS TOP [apache|nginx]

LOW.out and HIGH.out are callgrind's own output files (they hold what callgrind_annotate
--inclusive=yes reads); REQUESTS is the difference of their request counts. A function's
inclusive count is its own instructions and those of every call it makes (as callgrind_annotate
counts them), summed over the files its code comes from (inlined code is charged to the
function it was inlined into), and keyed by object and name, so that two unnamed functions at
the same offset of different objects stay apart. Prints, per request:
  - the host's hook (PostReadRequest of mod_isapi_filter.so, or RequestHandler of
    ngx_http_isapi_filter_module.so for nginx), all that the host and the filter do for a request
    at its start, split into the filter's share (its entry point HttpFilterProc all in, less its
    calls of the server operations, which are the host's) and the host's share;
  - the TOP functions of the host module and of the filter module;
  - the filter's calls of the server operations, each by the source line it is made from;
  - the TOP calls that the host's functions make into the server and the C library.
"""

import re
import sys
from collections import defaultdict

# The host module and its hook, per server.
HOSTS = {
    "apache": ("mod_isapi_filter.so", "apache_host::PostReadRequest("),
    "nginx": ("ngx_http_isapi_filter_module.so", "nginx_host::RequestHandler("),
}
HOST = HOSTS["apache"][0]
FILTER = "Ostragate.so"
NAME_LINE = re.compile(r"^(ob|fl|fi|fe|fn|cob|cfi|cfl|cfn)=\((\d+)\)(?: (.*))?$")


def parse(path):
    """(object, function) -> inclusive cost; (caller, callee) -> cost of those calls; and
    (caller, source file, line, callee) -> cost of the calls made from that line."""
    names = {"ob": {}, "fl": {}, "fn": {}}
    kind_of = {"ob": "ob", "cob": "ob", "fl": "fl", "fi": "fl", "fe": "fl", "cfi": "fl",
               "cfl": "fl", "fn": "fn", "cfn": "fn"}
    own = defaultdict(int)
    calls = defaultdict(int)
    sites = defaultdict(int)
    ob = fn = cob = cfn = None
    fl = source = None
    position = 0
    in_call = False
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            m = NAME_LINE.match(line)
            if m:
                key, ident, name = m.group(1), m.group(2), m.group(3)
                table = names[kind_of[key]]
                if name is not None:
                    table[ident] = name
                value = table.get(ident, "?")
                if key == "ob":
                    ob = value
                elif key == "fl":
                    fl = source = value
                elif key in ("fi", "fe"):
                    source = value
                elif key == "fn":
                    fn = (ob, value)
                    source = fl
                    cob = None
                elif key == "cob":
                    cob = value
                elif key == "cfn":
                    cfn = value
                continue
            if line.startswith("calls="):
                in_call = True
                continue
            if not line or not (line[0].isdigit() or line[0] in "+-*"):
                continue
            fields = line.split()
            # Positions (source lines) are given whole or relative to the last one.
            if fields[0] == "*":
                pass
            elif fields[0][0] in "+-":
                position += int(fields[0])
            else:
                position = int(fields[0])
            cost = int(fields[1]) if len(fields) > 1 else 0
            if in_call:
                callee = (cob if cob is not None else ob, cfn)
                if callee != fn:  # a recursive call is inside the caller's own count already
                    calls[(fn, callee)] += cost
                    sites[(fn, source, position, callee)] += cost
                in_call = False
                cob = None
            else:
                own[fn] += cost
    inclusive = defaultdict(int, own)
    for (caller, _), cost in calls.items():
        inclusive[caller] += cost
    return inclusive, calls, sites


def short_object(ob):
    return ob.rsplit("/", 1)[-1] if ob else "?"


def main():
    global HOST
    low_path, high_path, requests, top = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    HOST, hook_name = HOSTS[sys.argv[5] if len(sys.argv) > 5 else "apache"]
    low_incl, low_calls, low_sites = parse(low_path)
    high_incl, high_calls, high_sites = parse(high_path)

    def per_request(high, low, key):
        return (high.get(key, 0) - low.get(key, 0)) / requests

    def find(object_name, function):
        for key in high_incl:
            if short_object(key[0]) == object_name and key[1].startswith(function):
                return key
        return None

    hook = find(HOST, hook_name)
    entry = find(FILTER, "HttpFilterProc")
    if hook is None or entry is None:
        print("  (the host's hook or the filter's entry point is not in the profile)")
        return
    # The filter's share: its entry point all in, less its calls back into the host (the
    # server's read and write operations); the host's share: the rest of its hook.
    into_host = sum(per_request(high_calls, low_calls, k) for k in high_calls
                    if short_object(k[0][0]) == FILTER and short_object(k[1][0]) == HOST)
    hook_cost = per_request(high_incl, low_incl, hook)
    filter_cost = per_request(high_incl, low_incl, entry) - into_host
    print("%10.0f  the host's hook, %s, all in:" % (hook_cost, re.sub(r".*::", "", hook_name.rstrip("("))))
    print("%10.0f    the filter's share (HttpFilterProc all in, less its calls into the host)"
          % filter_cost)
    print("%10.0f    the host's share (the rest: the hook and the server operations the filter"
          " calls)" % (hook_cost - filter_cost))

    for title, objects in (("the host's functions", (HOST,)), ("the filter's functions", (FILTER,))):
        print("  %s (inclusive):" % title)
        ours = [(per_request(high_incl, low_incl, k), k) for k in high_incl
                if short_object(k[0]) in objects and not k[1].startswith("0x")]
        for cost, (ob, name) in sorted(ours, reverse=True)[:top]:
            if cost >= 0.5:
                print("%10.0f  %s" % (cost, name))

    print("  the filter's calls of the server operations, by the line they are made from:")
    back = [(per_request(high_sites, low_sites, k), k) for k in high_sites
            if short_object(k[0][0]) == FILTER and short_object(k[3][0]) == HOST]
    for cost, (caller, source, position, callee) in sorted(back, key=lambda c: (c[1][1] or "", c[1][2])):
        if cost >= 0.5:
            print("%10.0f  %s  from %s:%d" % (cost, re.sub(r"\((?!anonymous).*", "", callee[1]),
                                              (source or "?").rsplit("/", 1)[-1], position))

    print("  the host's calls into the server and the C library:")
    out = [(per_request(high_calls, low_calls, k), k) for k in high_calls
           if short_object(k[0][0]) == HOST and short_object(k[1][0]) not in (HOST, FILTER)]
    for cost, (caller, callee) in sorted(out, reverse=True)[:top]:
        if cost >= 0.5:
            print("%10.0f  %s [%s]  from %s" % (cost, callee[1], short_object(callee[0]),
                                                 re.sub(r"\((?!anonymous).*", "", caller[1])))


if __name__ == "__main__":
    main()
