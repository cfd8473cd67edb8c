"""scripts/install-deps.sh's two lists: the one that building and running use
brings no test tool and no server, and after the script nothing that a
system service of the listed packages runs listens on a port.

deps_lists_test.py --source <source dir> <Class.test_name>
"""
import argparse
import os
import re
import subprocess
import sys
import unittest

SOURCE = None

# Tools that only the tests, the fuzz targets and the benchmarks use: none of
# them may come with the run list, not even as a dependency.
TEST_TOOLS = {"nodejs", "npm", "lintian", "umockdev", "libumockdev-dev", "bindfs", "fuse3", "fusefat",
              "libfuse3-dev", "nginx", "nginx-common", "nginx-core", "xvfb", "python3-selenium",
              "webkit2gtk-driver", "chromium", "clang-19", "libclang-rt-19-dev", "libgtest-dev", "libgmock-dev",
              "libfaketime", "python3-zeroconf", "appstream", "desktop-file-utils", "netcat-openbsd", "sqlite3",
              "iputils-tracepath"}

# Packages of the run list's dependencies that ship a system service: each is
# part of every Debian system, and none serves on a port.
BASE_SERVICES = {"systemd", "dbus", "dbus-system-bus-common", "dpkg", "libpam-modules-bin", "procps", "x11-common"}

SERVICE_FILE = re.compile(r"^(/usr)?/lib/systemd/system/[^/]+\.(service|socket|timer)$|^/etc/init\.d/")


def script(*args):
    r = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "install-deps.sh")] + list(args),
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("install-deps.sh %s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout,
                                                                       r.stderr))
    return r.stdout


def closure(packages):
    """The packages and everything they depend on, Recommends left out as
    the script leaves them out."""
    out = subprocess.run(["apt-cache", "depends", "--recurse", "--no-recommends", "--no-suggests",
                          "--no-conflicts", "--no-breaks", "--no-replaces", "--no-enhances"] + sorted(packages),
                         capture_output=True, text=True).stdout
    return {l for l in out.splitlines() if l and not l.startswith((" ", "<"))}


def services_of(packages):
    """{package: [service files]} for the installed packages among them."""
    found = {}
    for pkg in packages:
        for name in (pkg, pkg + ":amd64", pkg + ":all"):
            path = os.path.join("/var/lib/dpkg/info", name + ".list")
            if os.path.exists(path):
                with open(path) as f:
                    files = [l for l in f.read().splitlines() if SERVICE_FILE.match(l)]
                if files:
                    found[pkg] = files
                break
    return found


def installed(packages):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${Status}\\n"] + sorted(packages),
                         capture_output=True, text=True).stdout
    return {l.split()[0] for l in out.splitlines() if l.endswith(" install ok installed")}


def owner(path):
    """The Debian package that holds a file, trying both names of merged /usr."""
    names = [path]
    if path.startswith("/usr/"):
        names.append(path[len("/usr"):])
    else:
        names.append("/usr" + path)
    for n in names:
        r = subprocess.run(["dpkg-query", "-S", n], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0].split(",")[0].strip()
    return None


class DepsListsTest(unittest.TestCase):
    def setUp(self):
        self.run_list = script("--list").split()
        self.all_list = script("--list", "--test").split()

    def test_run_list_holds_no_test_tool_and_no_server(self):
        self.assertTrue(self.run_list)
        self.assertEqual(len(self.run_list), len(set(self.run_list)), "a package named twice")
        self.assertTrue(set(self.run_list) < set(self.all_list))
        self.assertEqual(self.all_list[:len(self.run_list)], self.run_list, "--test adds to the run list")
        for tool in ("nodejs", "npm", "lintian", "umockdev", "fuse3", "nginx", "xvfb", "clang-19"):
            self.assertIn(tool, self.all_list, "the test list should bring %s" % tool)
        deps = closure(self.run_list)
        self.assertIn("libgtk-3-dev", deps)  # apt-cache answered
        self.assertEqual(deps & TEST_TOOLS, set(), "the run list brings test tools")
        # No server among them: what ships a service is part of any Debian.
        have = installed(deps)
        self.assertLessEqual(set(services_of(have)), BASE_SERVICES, "the run list brings a system service")

    def test_nothing_a_listed_package_serves_listens_after_the_install(self):
        if os.geteuid() != 0:
            self.skipTest("installing needs root")
        script("--test")  # installs what is missing; nothing on a machine that has it all
        everything = closure(self.all_list)
        r = subprocess.run(["ss", "-Hltnup"], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        served = []
        for line in r.stdout.splitlines():
            for name, pid in re.findall(r'\("([^"]+)",pid=(\d+),', line):
                try:
                    with open("/proc/%s/stat" % pid) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                    exe = os.path.realpath("/proc/%s/exe" % pid)
                except OSError:
                    continue  # ended meanwhile
                # A system service runs under init; the tests' own servers
                # (nginx among them) run under their test.
                if ppid == 1 and owner(exe) in everything:
                    served.append("%s (%s, pid %s): %s" % (name, exe, pid, " ".join(line.split())))
        self.assertEqual(served, [], "a service of a listed package listens")


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    args, rest = ap.parse_known_args()
    SOURCE = args.source
    unittest.main(argv=[sys.argv[0]] + rest)
