"""The product version agrees everywhere it shows: the CMake project's version (the one place it
is written), ostractl --version, the manual page's footer, the configuration program's version
resource (what its caption shows), and the Debian packages' version, which is the product version
with the packaging's revision from the changelog's newest entry.
"""

import gzip
import os
import re
import subprocess
import unittest

BUILD_DIR = os.environ.get("OSTRA_BUILD_DIR", "")
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def cache_value(name):
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    raise AssertionError(f"{name} is not in the build's cache")


def cpack_value(name):
    with open(os.path.join(BUILD_DIR, "CPackConfig.cmake")) as f:
        m = re.search(r'^set\(' + name + r' "([^"]*)"\)$', f.read(), re.M)
    assert m, name
    return m.group(1)


class VersionTest(unittest.TestCase):

    def setUp(self):
        self.version = cache_value("CMAKE_PROJECT_VERSION")
        # Four numbers: the version resource's fixed part holds exactly four.
        self.assertRegex(self.version, r"^\d+\.\d+\.\d+\.\d+$")

    def test_ostractl_says_the_project_version(self):
        out = subprocess.run([os.path.join(BUILD_DIR, "bin", "ostractl"), "--version"],
                             capture_output=True, text=True, check=True).stdout
        self.assertEqual(out, f"ostractl {self.version}\n")

    def test_the_installed_manual_page_says_it(self):
        with gzip.open(os.path.join(BUILD_DIR, "packaging", "ostractl.8.gz"), "rt") as f:
            th = [line for line in f if line.startswith(".TH ")]
        self.assertEqual(len(th), 1)
        self.assertIn(f'"Ostragate {self.version}"', th[0])
        # The page in the source names no version that could go stale.
        with open(os.path.join(SOURCE_DIR, "ctl", "ostractl.8")) as f:
            th = [line for line in f if line.startswith(".TH ")]
        self.assertEqual(len(th), 1)
        self.assertIn('"Ostragate"', th[0])

    def test_the_program_resource_carries_it(self):
        # The generated resource: its bytes, with the version texts in 8-bit characters.
        path = os.path.join(BUILD_DIR, "configtool", "ostrapanel_version_resource.cpp")
        self.assertTrue(os.path.exists(path), path)
        blob = self.resource_bytes(path)
        classic = self.version.replace(".", ", ")
        for text in (self.version, classic):
            self.assertIn(b"\0" + text.encode() + b"\0", blob)
        # The fixed part: file and product version as two 32-bit halves each.
        a, b, c, d = (int(n) for n in self.version.split("."))
        fixed = ((a << 16 | b).to_bytes(4, "little") + (c << 16 | d).to_bytes(4, "little"))
        self.assertEqual(blob.count(fixed * 2), 1)

    @staticmethod
    def resource_bytes(path):
        with open(path) as f:
            text = f.read()
        return bytes(int(n, 0) for n in re.findall(r"0x[0-9a-fA-F]{1,2}\b", text))

    def test_the_debian_version_is_it_with_a_revision(self):
        with open(os.path.join(SOURCE_DIR, "packaging", "debian", "changelog")) as f:
            newest = f.readline()
        m = re.match(r"^ostragate \(([^)]+)-([^-)]+)\) ", newest)
        self.assertIsNotNone(m, newest)
        self.assertEqual(m.group(1), self.version)
        self.assertEqual(cpack_value("CPACK_PACKAGE_VERSION"), self.version)
        self.assertEqual(cpack_value("CPACK_DEBIAN_PACKAGE_RELEASE"), m.group(2))


if __name__ == "__main__":
    unittest.main()
