"""Install layout, Debian package and build friction, checked on the real files.

install_test.py --build <build dir> [--source <source dir>] <Class.test_name>
"""
import argparse
import configparser
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

BUILD = None
SOURCE = None
ICON_SIZES = [16, 22, 24, 32, 48, 64, 128, 256]
APP_ID = "dental.norvik.pellam.app"


def run(*cmd, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s\n%s" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    return r.stdout


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    return struct.unpack(">II", head[16:24])


def program_version():
    said = run(os.path.join(BUILD, "desktop", "pellam"), "--version").strip()
    assert re.fullmatch(r"Pellam \S+", said), said
    return said.split()[1]


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="pellam-install-")

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def check_tree(self, prefix):
        """The files a desktop needs under an installation prefix."""
        exe = os.path.join(prefix, "bin", "pellam")
        self.assertTrue(os.access(exe, os.X_OK), exe)
        entry_path = os.path.join(prefix, "share", "applications", APP_ID + ".desktop")
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(entry_path)
        e = entry["Desktop Entry"]
        self.assertEqual(e["Name"], "Pellam")
        self.assertEqual(e["Exec"], "pellam")
        self.assertEqual(e["Type"], "Application")
        self.assertEqual(e["Categories"], "Office;MedicalSoftware;")
        self.assertEqual(e["StartupWMClass"], "Pellam")
        self.assertEqual(e["X-GNOME-SingleWindow"], "true")
        # The validator of the target system (Debian 12) accepts the entry.
        out = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertNotIn("error:", out.stdout + out.stderr)
        icon = e["Icon"]
        for size in ICON_SIZES:
            png = os.path.join(prefix, "share", "icons", "hicolor", "%dx%d" % (size, size), "apps", icon + ".png")
            self.assertEqual(png_size(png), (size, size), png)
        self.assertTrue(os.path.exists(os.path.join(prefix, "share", "icons", "hicolor", "scalable", "apps",
                                                    icon + ".svg")))
        meta = os.path.join(prefix, "share", "metainfo", APP_ID + ".metainfo.xml")
        out = subprocess.run(["appstreamcli", "validate", "--no-net", meta], capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        with open(meta) as f:
            text = f.read()
        self.assertIn("<launchable type=\"desktop-id\">%s.desktop</launchable>" % APP_ID, text)
        # The newest release is the program's own version.
        releases = re.findall(r'<release version="([^"]+)" date="(\d{4}-\d\d-\d\d)"', text)
        self.assertTrue(releases, text)
        version = program_version()
        self.assertEqual(releases[0][0], version)
        man = os.path.join(prefix, "share", "man", "man1", "pellam.1.gz")
        text = re.sub(r".\x08", "", run("man", "--warnings", "-l", man, env=dict(os.environ, MANWIDTH="80")))
        for part in ("check", "settings.json", "pellam.sqlite", "PELLAM_LOG", "XDG_CONFIG_HOME", "EXIT STATUS",
                     "Pellam " + version):
            self.assertIn(part, text)
        doc = os.path.join(prefix, "share", "doc", "pellam")
        with open(os.path.join(doc, "copyright")) as f:
            self.assertEqual(f.readline(), "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("pellam (%s) " % version))

    def test_cmake_install_lays_out_the_desktop_files(self):
        cache = open(os.path.join(BUILD, "CMakeCache.txt")).read()
        self.assertIn("CMAKE_INSTALL_PREFIX:PATH=/usr/local", cache)
        prefix = os.path.join(self.tmp, "usr", "local")
        run("cmake", "--install", BUILD, "--prefix", prefix)
        self.check_tree(prefix)

    def test_debian_package_unpacks_with_library_dependencies(self):
        out = os.path.join(self.tmp, "out")
        run("cpack", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out, cwd=BUILD)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, os.listdir(out))
        deb = os.path.join(out, debs[0])
        self.assertEqual(run("dpkg-deb", "-f", deb, "Package").strip(), "pellam")
        # The package's version is the program's own.
        self.assertEqual(run("dpkg-deb", "-f", deb, "Version").strip(), program_version())
        # Debian's own checker finds neither an error nor a warning in it.
        lint = subprocess.run(["lintian", "--fail-on", "error,warning", "--tag-display-limit", "0", deb],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertNotRegex(lint.stdout, r"(?m)^[EW]: ")
        depends = run("dpkg-deb", "-f", deb, "Depends")
        for lib in ("libgtk-3-0", "libwebkit2gtk-4.1-0", "libsqlite3-0", "libgrpc++1.51"):
            self.assertIn(lib, depends)
        root = os.path.join(self.tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        self.check_tree(os.path.join(root, "usr"))
        # USB scanners are named without a manual step: udev reads the rule there.
        rule = os.path.join(root, "usr", "lib", "udev", "rules.d", "70-pellam-scanners.rules")
        with open(rule) as got, open(os.path.join(SOURCE, "dist", "udev", "70-pellam-scanners.rules")) as want:
            self.assertEqual(got.read(), want.read())

    def test_release_build_is_hardened(self):
        # The project configured as make package does; one small program of
        # it is enough to see the flags every target gets.
        b = os.path.join(self.tmp, "release")
        run("cmake", "-S", SOURCE, "-B", b, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
            "-DPELLAM_TESTS=OFF", "-DPELLAM_BENCH=OFF")
        run("cmake", "--build", b, "--target", "pellam_asset_packer")
        exe = os.path.join(b, "desktop", "src", "context", "pellam_asset_packer")
        header = run("readelf", "-hW", exe)
        self.assertRegex(header, r"Type:\s+DYN")  # position-independent
        self.assertIn("GNU_RELRO", run("readelf", "-lW", exe))
        dynamic = run("readelf", "-dW", exe)
        self.assertRegex(dynamic, r"\(FLAGS_1\).*\bNOW\b|\(BIND_NOW\)")
        self.assertRegex(dynamic, r"\(FLAGS_1\).*\bPIE\b")
        symbols = run("readelf", "--dyn-syms", "-W", exe)
        self.assertIn("__stack_chk_fail", symbols)
        self.assertRegex(symbols, r"__\w+_chk\b")

    def test_reconfigure_rewrites_no_generated_file(self):
        # A scratch project that embeds a file the way the program does.
        src = os.path.join(self.tmp, "src")
        os.makedirs(src)
        with open(os.path.join(src, "data.bin"), "w") as f:
            f.write("payload")
        with open(os.path.join(src, "main.cpp"), "w") as f:
            f.write('#include "blob.hpp"\nint main() { return blob().size() == 7 ? 0 : 1; }\n')
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(t LANGUAGES CXX ASM)\n"
                    "set(CMAKE_CXX_STANDARD 23)\nlist(APPEND CMAKE_MODULE_PATH %s/cmake)\ninclude(PellamHelpers)\n"
                    "add_executable(t main.cpp)\npellam_embed(t SYMBOL blob FILE ${CMAKE_CURRENT_SOURCE_DIR}/data.bin)\n"
                    % SOURCE)
        b = os.path.join(self.tmp, "b")
        env = {k: v for k, v in os.environ.items() if not k.startswith("CMAKE_") and not k.startswith("CCACHE")}
        run("cmake", "-S", src, "-B", b, "-G", "Ninja", env=env)
        run("cmake", "--build", b, env=env)
        run(os.path.join(b, "t"))
        run("cmake", "-S", src, "-B", b, env=env)
        again = run("ninja", "-C", b, "-n", "-d", "explain", env=env)
        self.assertIn("no work to do", again)
        # A changed embedded file still rebuilds.
        with open(os.path.join(src, "data.bin"), "w") as f:
            f.write("payload")
        os.utime(os.path.join(src, "data.bin"), None)
        self.assertNotIn("no work to do", run("ninja", "-C", b, "-n", env=env))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source")
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    BUILD = os.path.abspath(a.build)
    SOURCE = a.source and os.path.abspath(a.source)
    unittest.main(argv=[sys.argv[0]] + a.cases, verbosity=2)
