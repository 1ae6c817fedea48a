#!/usr/bin/env python3
"""The layering of the build, as a test.

Configures the source tree once more in a folder of its own with CMake's
--graphviz, reads the link graph it writes, and checks every direct link of
our libraries and programs against the table below: a library may link only
the layers it builds on. A library of ours that the table does not know fails
the test too, so that a new one gets its row. Test programs, benchmarks and
fuzz targets may link anything and are not looked at.

Usage: layering_test.py SOURCE_DIR CMAKE WORK_DIR
"""
import re
import subprocess
import sys
from pathlib import Path

ROOMS = ["portavo_platform_" + room for room in
         ("system", "registry", "processes", "component", "services")]
SYSTEM, REGISTRY, PROCESSES, COMPONENT, SERVICES = ROOMS
# Cryptography stands on the system room, whose secret storage holds its keys.
CRYPTO = "portavo_platform_crypto"

# Each library or program of the product, with the targets of ours it may
# link directly. util's ground library, portavo_base (the text conversions,
# the descriptor owner, the shape of a failed system call), is below
# everything. The platform's rooms stand on three floors: system; registry
# and processes; component and services. util/ and the platform use nothing
# of ours but the ground library; the zip layer writes its files through the
# system room and encrypts them through the crypto library.
ALLOWED = {
    "portavo_base": [],
    "portavo_util": ["portavo_base"],
    SYSTEM: ["portavo_base"],
    REGISTRY: [SYSTEM, "portavo_base"],
    PROCESSES: [SYSTEM, "portavo_base"],
    COMPONENT: [REGISTRY, PROCESSES, SYSTEM],
    SERVICES: [REGISTRY, PROCESSES, SYSTEM],
    CRYPTO: [SYSTEM],
    "portavo_platform": ROOMS,
    "portavo_server_contract": [],
    "portavo_zip": ["portavo_util", SYSTEM, CRYPTO],
    "portavo_logging_interface": ["portavo_util"],
    "portavo_interface": [COMPONENT],
    "portavo_logging": ["portavo_interface", "portavo_logging_interface", "portavo_util", COMPONENT,
                        SYSTEM],
    "portavo_server_control": ["portavo_server_contract", "portavo_util", SERVICES, PROCESSES,
                               REGISTRY, SYSTEM],
    "portavo_engine": ["portavo_util", "portavo_logging_interface", "portavo_server_contract",
                       "portavo_zip", REGISTRY, PROCESSES, SYSTEM, CRYPTO],
    "portavo_local_server": [COMPONENT, "portavo_util"],
    "portavo_client": ["portavo_interface", COMPONENT],
    "portavo_automation": ["portavo_interface", "portavo_engine", "portavo_local_server", "portavo_logging",
                           "portavo_server_control"],
    "portavo_ignitor": ["portavo_server_contract", "portavo_util", PROCESSES, REGISTRY, SYSTEM],
    "portavo_reg_tool": ["portavo_util", REGISTRY],
    "portavo_sc_tool": ["portavo_util", SERVICES, REGISTRY],
    "portavoctl_tool": ["portavo_client", "portavo_engine", "portavo_reg_tool",
                        "portavo_server_contract", "portavo_util", "portavo_zip", COMPONENT,
                        REGISTRY, SYSTEM],
    # The programs.
    "portavo": ["portavo_automation"],
    "portavoctl": ["portavoctl_tool", "portavo_util"],
    "portavo-reg": ["portavo_reg_tool"],
    "portavo-sc": ["portavo_sc_tool"],
    "ignitor": ["portavo_ignitor"],
    "vela_server": ["portavo_server_contract", "portavo_util", SERVICES, PROCESSES, SYSTEM],
}

# Targets that exist only for tests, benchmarks and fuzzing.
TEST_ONLY = re.compile(r"(_test|_testing|_test_support|_bench|_fuzzer|_seeds)$|^(test_child|"
                       r"stamped_program|automation_test_server|portavo_bench_support)$")


def ours(name):
    return name.startswith("portavo") or name in ALLOWED


def main():
    source, cmake, work = Path(sys.argv[1]), sys.argv[2], Path(sys.argv[3])
    work.mkdir(parents=True, exist_ok=True)
    graph = work / "links.dot"
    configured = subprocess.run(
        [cmake, "-S", str(source), "-B", str(work / "build"), "--graphviz=" + str(graph)],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if configured.returncode != 0:
        print(configured.stdout)
        print("layering: the source tree does not configure")
        return 1
    text = graph.read_text()
    labels = dict(re.findall(r'^\s*"(node\d+)"\s*\[\s*label\s*=\s*"([^"]+)"', text, re.M))
    links = {}
    for a, b in re.findall(r'^\s*"(node\d+)"\s*->\s*"(node\d+)"', text, re.M):
        links.setdefault(labels[a], set()).add(labels[b])
    for name in labels.values():
        links.setdefault(name, set())

    faults = []
    for name, targets in sorted(links.items()):
        if not ours(name) or TEST_ONLY.search(name):
            continue
        if name not in ALLOWED:
            faults.append(f"{name}: not in the table of layers (cmake/layering_test.py)")
            continue
        for target in sorted(targets):
            if ours(target) and target not in ALLOWED[name]:
                faults.append(f"{name} links {target}, which is not below it")
    for name in ALLOWED:
        if name not in links:
            faults.append(f"{name}: in the table, but no such target")
    for fault in faults:
        print("layering:", fault)
    if not faults:
        print(f"layering: {len(ALLOWED)} targets link only what they build on")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
