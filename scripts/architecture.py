#!/usr/bin/env python3
"""Draws the parts of the build and what each links against: docs/architecture/architecture.png.

The picture comes from the build itself: CMake's --graphviz output gives the targets and their
links, CMake's file API gives the folder of each target, so the parts group by the tree's top
folders (platform, settings, filter, configtool, ctl, signin, hosts, examples). Tests, benchmarks,
fuzzers and build-time tools are left out; of the outside libraries only those a deliverable is
built on are kept. Graphviz's tred removes the links implied by others, and dot lays the
picture out.

    bash scripts/architecture.sh        (installs graphviz when missing, then runs this)
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "docs" / "architecture"
GROUPS = ["platform", "settings", "filter", "configtool", "ctl", "signin", "hosts", "examples"]
LEFT_OUT = ("tests", "bench", "fuzz")
# Outside libraries worth showing, by CMake name, with the Debian package that brings each.
EXTERNAL = {
    "OpenSSL::Crypto": "libcrypto (libssl-dev)",
    "pugixml::pugixml": "pugixml (libpugixml-dev)",
    "pugixml::shared": "pugixml (libpugixml-dev)",
    "Qt6::Widgets": "Qt 6 Widgets (qt6-base-dev)",
    "PkgConfig::LIBSYSTEMD": "sd-bus (libsystemd-dev)",
    "/usr/lib/x86_64-linux-gnu/libsystemd.so": "sd-bus (libsystemd-dev)",
    "/usr/lib/x86_64-linux-gnu/libcrypt.so": "libcrypt (libcrypt-dev)",
    "PkgConfig::MICROHTTPD": "libmicrohttpd (libmicrohttpd-dev)",
    "PkgConfig::OPENLDAP": "OpenLDAP (libldap-dev)",
    "/usr/lib/x86_64-linux-gnu/libpam.so": "Linux-PAM (libpam0g-dev)",
}
TOOLS = {"mkversionres", "ostrapanel_screenshots"}


def configure(build):
    query = build / ".cmake" / "api" / "v1" / "query"
    query.mkdir(parents=True, exist_ok=True)
    (query / "codemodel-v2").touch()
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(build), "-G", "Ninja",
                    "-DOSTRA_BUILD_BENCH=OFF", "-DOSTRA_BUILD_FUZZ=OFF", "-DOSTRA_BUILD_E2E=ON",
                    f"--graphviz={build / 'graph' / 'targets.dot'}"],
                   check=True, stdout=subprocess.DEVNULL)


def folders(build):
    """Target name -> top folder of the tree that defines it."""
    reply = build / ".cmake" / "api" / "v1" / "reply"
    index = json.loads(next(reply.glob("index-*.json")).read_text())
    model = json.loads((reply / index["reply"]["codemodel-v2"]["jsonFile"]).read_text())
    result = {}
    for target in model["configurations"][0]["targets"]:
        detail = json.loads((reply / target["jsonFile"]).read_text())
        result[target["name"]] = detail["paths"]["source"].split("/")[0]
    return result


def edges(dot_text):
    names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', dot_text))
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', dot_text):
        yield names[a], names[b]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        build = pathlib.Path(tmp)
        configure(build)
        where = folders(build)
        links = list(edges((build / "graph" / "targets.dot").read_text()))

    def shown(name):
        if name in EXTERNAL:
            return True
        return where.get(name) in GROUPS and name not in TOOLS

    # Every part of the product's folders, also one that links nothing of ours (a host module).
    nodes = {n for n in where if shown(n)}
    lines = []
    for a, b in links:
        if shown(a) and shown(b) and where.get(a) in GROUPS:
            b_name = EXTERNAL.get(b, b)
            nodes.update([a, b_name])
            # A link to an outside library leaves from the top of the part: from its side it
            # can run through a library drawn on the part's own rank and seem to link that one.
            port = " [tailport=n]" if b in EXTERNAL else ""
            lines.append(f'  "{a}" -> "{b_name}"{port};')
    dot = ["digraph parts {", '  rankdir=BT; node [shape=box, fontname="DejaVu Sans", fontsize=10];',
           '  edge [color="#555555", arrowsize=0.6]; compound=true; newrank=true;']
    for group in GROUPS:
        members = sorted(n for n in nodes if where.get(n) == group)
        if not members:
            continue
        dot.append(f'  subgraph "cluster_{group}" {{ label="{group}/"; fontname="DejaVu Sans"; '
                   f'style=rounded; color="#888888";')
        for name in members:
            style = ', style="bold,filled", fillcolor="#dde8f5"' if name in (
                "Ostragate", "Ostrapanel", "ostra-signin") else ""
            dot.append(f'    "{name}" [label="{name}"{style}];')
        dot.append("  }")
    outside = sorted(n for n in nodes if n in EXTERNAL.values())
    dot.append('  subgraph "cluster_debian" { label="Debian packages"; fontname="DejaVu Sans"; '
               'style="rounded,dashed"; color="#888888";')
    for name in outside:
        dot.append(f'    "{name}" [style=filled, fillcolor="#eeeeee"];')
    dot.append("  }")
    dot.extend(sorted(set(lines)))
    dot.append("}")
    OUT.mkdir(parents=True, exist_ok=True)
    reduced = subprocess.run(["tred"], input="\n".join(dot), capture_output=True, text=True,
                             check=True).stdout
    # Not a link, so added after the reduction (which would take it for one): a host module,
    # which no part links, opens the filter module when the web server reads its configuration.
    linked = {b for a, b in links}
    loads = [f'  "{host}" -> "Ostragate" [style=dashed, label=" loads", fontsize=9, '
             'fontname="DejaVu Sans"];'
             for host in sorted(n for n in nodes if where.get(n) == "hosts" and n not in linked)]
    reduced = reduced[:reduced.rindex("}")] + "\n".join(loads) + "\n}\n"
    (OUT / "architecture.dot").write_text(reduced)
    subprocess.run(["dot", "-Tpng", "-Gdpi=96", "-o", str(OUT / "architecture.png")],
                   input=reduced, text=True, check=True)
    print(OUT / "architecture.png")


if __name__ == "__main__":
    sys.exit(main())
