"""Install layout, Debian package and build friction, checked on the real files.

install_test.py --build <build dir> [--source <source dir>] <Class.test_name>
"""
import argparse
import base64
import configparser
import fnmatch
import gzip
import hashlib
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


# The programs pellam check starts, and the package that brings each; a
# program run only when the one before it is missing shares its group.
CHECK_PROGRAMS = {"ping": "iputils-ping", "traceroute": "traceroute", "tracepath": "iputils-tracepath",
                  "openssl": "openssl"}
CHECK_FALLBACKS = [("traceroute", "tracepath")]

# Headers the compiler brings, or that only declare the interface of a
# library the program loads at run time: not third-party code compiled in.
TOOLCHAIN_HEADERS = re.compile(r"^(libc6-dev|linux-libc-dev|libstdc\+\+-\d+-dev|libgcc-\d+-dev|x11proto-dev)$")


def package_names(relation):
    """The package names of a Depends-like field, alternatives included."""
    names = []
    for group in relation.split(","):
        for alt in group.split("|"):
            alt = alt.strip()
            if alt:
                names.append(re.split(r"[\s(:]", alt, maxsplit=1)[0])
    return names


def owners(paths):
    """The Debian packages owning each path; a path of the merged /usr is
    also looked up under its other name."""
    def other(p):
        if p.startswith("/usr/lib/") or p.startswith("/usr/bin/") or p.startswith("/usr/sbin/"):
            return p[len("/usr"):]
        if p.startswith("/lib/") or p.startswith("/bin/") or p.startswith("/sbin/"):
            return "/usr" + p
        return None

    def query(ps):
        found = {}
        if not ps:
            return found
        r = subprocess.run(["dpkg-query", "-S"] + sorted(ps), capture_output=True, text=True)
        for line in r.stdout.splitlines():
            if line.startswith("diversion ") or ": " not in line:
                continue
            pkgs, path = line.rsplit(": ", 1)
            if path in ps:
                found.setdefault(path, set()).update(n.strip().split(":")[0] for n in pkgs.split(","))
        return found

    paths = set(paths)
    found = query(paths)
    retry = {other(p): p for p in paths - found.keys() if other(p)}
    for alt, pkgs in query(set(retry)).items():
        found[retry[alt]] = pkgs
    return found


def read_dep5(path):
    """The paragraphs of a machine-readable copyright file, each a dict of
    field name to (first line, continuation lines with the " ." of empty
    lines kept)."""
    paras, cur, field = [], {}, None
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line.strip():
                if cur:
                    paras.append(cur)
                cur, field = {}, None
            elif line[0] in " \t":
                cur[field][1].append(line.strip())
            else:
                field, _, value = line.partition(":")
                cur[field] = (value.strip(), [])
    if cur:
        paras.append(cur)
    return paras


def pattern_matches(root, pattern):
    """Whether a copyright Files pattern (where * crosses "/") names a file
    under root."""
    fixed = re.split(r"[*?]", pattern, maxsplit=1)[0]
    start = os.path.join(root, fixed.rsplit("/", 1)[0]) if "/" in fixed else root
    if os.path.isfile(os.path.join(root, pattern)):
        return True
    for dirpath, dirnames, filenames in os.walk(start):
        dirnames[:] = [d for d in dirnames if d not in (".git", "build")]
        for name in filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), root)
            if fnmatch.fnmatchcase(rel, pattern):
                return True
    return False


def compiled_in_files(build):
    """Every file outside the source and build trees that the program's
    objects were compiled from or embed: headers (from ninja's dependency
    log) and the files its assembler sources include as bytes."""
    inputs = run("ninja", "-C", build, "-t", "inputs", "desktop/pellam").split()
    objects = [i for i in inputs if i.endswith(".o")]
    self_made = (os.path.realpath(build) + os.sep, os.path.realpath(SOURCE) + os.sep)
    files = set()
    for line in run("ninja", "-C", build, "-t", "deps", *objects).splitlines():
        if line.startswith("    "):
            files.add(os.path.normpath(os.path.join(build, line.strip())))
    for i in inputs:
        if i.endswith(".S"):
            with open(os.path.join(build, i)) as f:
                files.update(re.findall(r'\.incbin\s+"([^"]+)"', f.read()))
    return {f for f in files if not os.path.realpath(f).startswith(self_made)}


MOZILLA_ROOTS = "/usr/share/ca-certificates/mozilla"


def pem_certificates(text):
    """The DER bytes of every PEM certificate of a text, in order."""
    return [base64.b64decode(b) for b in
            re.findall(r"-----BEGIN CERTIFICATE-----(.*?)-----END CERTIFICATE-----", text, re.S)]


def fingerprints(certs):
    """Short SHA-256 fingerprints, which a failure can show."""
    return [hashlib.sha256(c).hexdigest()[:16] for c in certs]


def certificate_file(path):
    with open(path) as f:
        certs = pem_certificates(f.read())
    assert len(certs) == 1, path
    return certs[0]


# Run as root in a mount namespace of its own: the administrator of a build
# machine adds a CA of their own, the project is configured as make package
# does and its update anchors built, then Debian's folder gains a root and
# they are built again. Every mount goes with the namespace.
ANCHOR_BUILD = r"""
set -eu
T=$1 SOURCE=$2 B=$3
mount --bind "$T/local" /usr/local/share/ca-certificates
cp -r /etc/ssl/certs "$T/etc-certs"
mount --bind "$T/etc-certs" /etc/ssl/certs
update-ca-certificates --hooksdir "$T/no-hooks" > /dev/null
cp /etc/ssl/certs/ca-certificates.crt "$T/system-bundle.pem"
cmake -S "$SOURCE" -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLAM_TESTS=OFF -DPELLAM_BENCH=OFF > /dev/null
cmake --build "$B" --target pellam_update_anchors > /dev/null
cp "$B/desktop/src/update_checker/mozilla-roots.pem" "$T/first.pem"
cp -rp /usr/share/ca-certificates/mozilla "$T/mozilla"
mount --bind "$T/mozilla" /usr/share/ca-certificates/mozilla
cp "$T/new-root.crt" "$T/mozilla/zz-new-root.crt"
cmake --build "$B" --target pellam_update_anchors > /dev/null
cp "$B/desktop/src/update_checker/mozilla-roots.pem" "$T/second.pem"
"""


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
        # SEE ALSO names what the documentation folder holds, and only that.
        doc = os.path.join(prefix, "share", "doc", "pellam")
        see_also = text.split("SEE ALSO", 1)[1]
        self.assertEqual(set(re.findall(r"/usr/share/doc/pellam/([\w.+-]*[\w+-])", see_also)), set(os.listdir(doc)),
                         see_also)
        with open(os.path.join(doc, "copyright")) as f:
            self.assertEqual(f.readline(), "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
        with gzip.open(os.path.join(doc, "changelog.gz"), "rt") as f:
            self.assertTrue(f.readline().startswith("pellam (%s) " % version))

    def check_recommends(self, deb):
        """The package recommends what pellam check starts."""
        started = set()
        check = os.path.join(SOURCE, "desktop", "src", "check")
        for name in os.listdir(check):
            with open(os.path.join(check, name), encoding="utf-8") as f:
                started.update(re.findall(r'run_captured\("([^"]+)"', f.read()))
        self.assertTrue(started)
        self.assertLessEqual(started, set(CHECK_PROGRAMS), "a program of the check that no package is known to bring")
        want = []
        for prog in sorted(started):
            pair = next((p for p in CHECK_FALLBACKS if prog in p), (prog,))
            group = frozenset(CHECK_PROGRAMS[p] for p in pair)
            if group not in want:
                want.append(group)
        recommends = run("dpkg-deb", "-f", deb, "Recommends").strip()
        got = [frozenset(package_names(g)) for g in recommends.split(",")]
        self.assertCountEqual(got, want, recommends)
        # Not required: the window runs none of them.
        self.assertFalse(set(CHECK_PROGRAMS.values()) & set(package_names(run("dpkg-deb", "-f", deb, "Depends"))))
        # Where a program is installed here, it comes from the package named for it.
        for prog in started:
            found = shutil.which(prog, path="/usr/sbin:/usr/bin:/sbin:/bin")
            if found:
                real = os.path.realpath(found)
                self.assertIn(CHECK_PROGRAMS[prog], owners([real]).get(real, set()), real)

    def check_copyright(self, root):
        """Every stanza of the copyright file names files that exist and
        carries its licence's text, and every file of another party that the
        program is compiled from or embeds has a stanza of its own."""
        paras = read_dep5(os.path.join(root, "usr", "share", "doc", "pellam", "copyright"))
        self.assertIn("Format", paras[0])
        stanzas = [p for p in paras[1:] if "Files" in p]
        texts = {p["License"][0]: p["License"][1] for p in paras[1:] if "Files" not in p and "License" in p}
        self.assertEqual(stanzas[0]["Files"][0], "*")
        used = set()
        for st in stanzas:
            patterns = (st["Files"][0] + " " + " ".join(st["Files"][1])).split()
            self.assertIn("Copyright", st, patterns)
            for pat in patterns:
                # Source-tree paths, or (usr/, etc/) the build system's.
                self.assertTrue(pattern_matches(SOURCE, pat) or pattern_matches("/", pat),
                                "Files: %s matches nothing" % pat)
            short, body = st["License"]
            for name in re.split(r"\s+(?:or|and)\s+", short):
                name = name.split(", with ")[0].strip()
                used.add(name)
                text = body or texts.get(name)
                self.assertTrue(text, "License %s has no text" % name)
                for lic in re.findall(r"/usr/share/common-licenses/[\w.+-]*[\w+-]", " ".join(text)):
                    self.assertTrue(os.path.isfile(lic), lic)
        self.assertLessEqual(set(texts), used, "a licence text no stanza uses")

        def stanza_of(path):  # the last stanza that matches wins
            rel = path.lstrip("/")
            return [st for st in stanzas
                    if any(fnmatch.fnmatchcase(rel, p) for p in (st["Files"][0] + " " + " ".join(st["Files"][1])).split())][-1]

        files = compiled_in_files(BUILD)
        self.assertTrue(any("/nlohmann/" in f for f in files), "the dependency log lists no JSON header")
        owned = owners(files)
        packages = set().union(*owned.values())
        # Libraries the program loads, by package; a -dev package whose
        # library is among them is linked, not compiled in.
        loaded = [l.split(" => ")[1].split(" (")[0] for l in run("ldd", os.path.join(BUILD, "desktop", "pellam")).splitlines()
                  if " => /" in l]
        loaded_packages = set().union(*owners(loaded).values())
        depends = {}
        out = run("dpkg-query", "-W", "-f", "${Package}\\t${Depends}, ${Pre-Depends}\\n", *sorted(packages))
        for line in out.splitlines():
            name, _, rel = line.partition("\t")
            depends[name] = set(package_names(rel))
        embedded = set()
        for pkg in packages:
            if TOOLCHAIN_HEADERS.match(pkg) or pkg in loaded_packages or depends.get(pkg, set()) & loaded_packages:
                continue
            embedded.add(pkg)
        for f in sorted(files):
            pkgs = owned.get(f)
            if pkgs is not None and not pkgs & embedded:
                continue
            self.assertTrue(stanza_of(f) is not stanzas[0],
                            "%s (%s) is compiled into the program but has no copyright stanza" %
                            (f, ", ".join(sorted(pkgs or ["no package"]))))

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
        self.check_recommends(deb)
        root = os.path.join(self.tmp, "root")
        run("dpkg-deb", "-x", deb, root)
        self.check_tree(os.path.join(root, "usr"))
        self.check_copyright(root)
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

    def test_update_anchors_are_mozillas_alone(self):
        if shutil.which("unshare") is None or subprocess.run(["unshare", "-m", "true"]).returncode != 0:
            self.skipTest("no private mount namespace here (needs root)")
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            host_bundle = f.read()
        t = self.tmp
        for d in ("local", "no-hooks"):
            os.makedirs(os.path.join(t, d))
        for name, path in (("Lab CA", os.path.join(t, "local", "lab-ca.crt")),
                           ("New Root", os.path.join(t, "new-root.crt"))):
            run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", os.path.join(t, "key.pem"), "-out", path, "-days", "2", "-subj", "/CN=" + name)
        b = os.path.join(t, "release")
        run("unshare", "-m", "--propagation", "private", "bash", "-c", ANCHOR_BUILD, "anchor-build", t, SOURCE, b)
        lab = certificate_file(os.path.join(t, "local", "lab-ca.crt"))
        with open(os.path.join(t, "system-bundle.pem")) as f:
            self.assertIn(fingerprints([lab])[0], fingerprints(pem_certificates(f.read())),
                          "the build machine does not trust its own CA")

        # Every root of Debian's copy of Mozilla's store, in name order, and nothing else.
        mozilla = [certificate_file(os.path.join(MOZILLA_ROOTS, n)) for n in sorted(os.listdir(MOZILLA_ROOTS))
                   if n.endswith(".crt")]
        self.assertTrue(mozilla)
        with open(os.path.join(t, "first.pem")) as f:
            first = pem_certificates(f.read())
        self.assertNotIn(fingerprints([lab])[0], fingerprints(first), "the build machine's own CA is embedded")
        self.assertEqual(fingerprints(first), fingerprints(mozilla))
        # That file is what the program embeds.
        embed = os.path.join(b, "desktop", "src", "update_checker", "embed_pellam_update_trust_bundle",
                             "pellam_update_trust_bundle.S")
        with open(embed) as f:
            self.assertEqual(re.findall(r'\.incbin\s+"([^"]+)"', f.read()),
                             [os.path.join(b, "desktop", "src", "update_checker", "mozilla-roots.pem")])
        # A root the folder gains is in the next build, in its place by name.
        grown = os.path.join(t, "mozilla")
        with open(os.path.join(t, "second.pem")) as f:
            second = pem_certificates(f.read())
        self.assertIn(fingerprints([certificate_file(os.path.join(t, "new-root.crt"))])[0], fingerprints(second))
        self.assertEqual(fingerprints(second),
                         fingerprints([certificate_file(os.path.join(grown, n)) for n in sorted(os.listdir(grown))]))

        # The host's trust store is as it was.
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            self.assertEqual(f.read(), host_bundle)
        self.assertNotIn("lab-ca.crt", os.listdir("/usr/local/share/ca-certificates"))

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
