"""axe-core, the accessibility checker, for the browser tests: its axe.min.js from the npm
registry's tarball of one pinned version, checked against the tarball's pinned SHA-512 before
anything of it is used, and kept under the build folder (OSTRA_DOWNLOAD_DIR) so that later runs
do not download it again. A download that fails, or a tarball that does not match, fails the
test that asked for it."""

import hashlib
import io
import os
import tarfile
import urllib.request

VERSION = "4.14.1"
# SHA-512 of axe-core-4.14.1.tgz, as the registry's "integrity" gives it (base64 there).
SHA512 = ("1477dafa598d8d065f273d6af302aa203c02e83131707b7fa648cd41bd3d6b734f"
          "8c22a0dab86ee6a6f64b8afbe804b214d36db85a2826965edfb3a0b9d546b5")
URL = f"https://registry.npmjs.org/axe-core/-/axe-core-{VERSION}.tgz"


def download_dir():
    folder = os.environ.get("OSTRA_DOWNLOAD_DIR")
    if not folder:
        folder = os.path.join(os.environ.get("OSTRA_BIN_DIR", "build/bin"), "..", "downloads")
    os.makedirs(folder, exist_ok=True)
    return folder


def _checked(data, where):
    digest = hashlib.sha512(data).hexdigest()
    if digest != SHA512:
        raise AssertionError(f"{where}: SHA-512 {digest}, not the pinned {SHA512}")
    return data


def tarball():
    """The tarball's bytes, checked; downloaded once."""
    path = os.path.join(download_dir(), f"axe-core-{VERSION}.tgz")
    if os.path.exists(path):
        with open(path, "rb") as f:
            data = f.read()
        try:
            return _checked(data, path)
        except AssertionError:
            os.remove(path)  # a cut or altered copy: fetched again below
    try:
        with urllib.request.urlopen(URL, timeout=60) as response:
            data = response.read()
    except OSError as e:
        raise AssertionError(f"axe-core could not be downloaded from {URL}: {e}") from e
    _checked(data, URL)
    with open(path + ".part", "wb") as f:
        f.write(data)
    os.replace(path + ".part", path)
    return data


def source():
    """The text of axe.min.js from the checked tarball."""
    with tarfile.open(fileobj=io.BytesIO(tarball()), mode="r:gz") as archive:
        member = archive.getmember("package/axe.min.js")
        return archive.extractfile(member).read().decode("utf-8")


# Runs axe on the page with every rule it has on by default and answers its violations as
# [{"id", "impact", "help", "nodes": [target...]}], through WebDriver's asynchronous script: the
# script is sent to the page as it is, not evaluated by the page, so the page's
# Content-Security-Policy (no inline script, no eval) stays as it is.
RUN = """
var done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ["violations"]}).then(function (results) {
  done(results.violations.map(function (v) {
    return {id: v.id, impact: v.impact, help: v.help,
            nodes: v.nodes.map(function (n) { return n.target.join(" "); })};
  }));
}, function (error) { done("axe failed: " + error); });
"""


def violations(browser, axe_source):
    """axe's violations on the browser's current page."""
    return browser.async_script(axe_source + "\n;" + RUN)
