"""The manual page says what the program does: every form of its SYNOPSIS,
and every example of its EXIT STATUS, run as written, ends with the status
that EXIT STATUS gives for it.

manual_page_test.py --exe <pellam> --page <configured pellam.1>
"""
import argparse
import os
import re
import socket
import subprocess
import sys
import tempfile
import unittest

EXE = None
PAGE = None


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return str(s.getsockname()[1])


def render(page):
    r = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                       env=dict(os.environ, MANWIDTH="200", LANG="C.UTF-8", MAN_KEEP_FORMATTING=""))
    assert r.returncode == 0, r.stderr
    return re.sub(r".\x08", "", r.stdout).replace("\u2010", "-").replace("\u2212", "-"), r.stderr


def section(text, name):
    """The body of a section, one string per line, indent removed."""
    m = re.search(r"(?ms)^%s\n(.*?)(?=^\S)" % re.escape(name), text)
    assert m, name
    return [l.strip() for l in m.group(1).splitlines()]


def statuses(lines):
    """EXIT STATUS as {status: paragraph}, white space folded."""
    out, current = {}, None
    for line in lines:
        m = re.match(r"^(\d+)\s*(.*)$", line)
        if m:
            current = int(m.group(1))
            out[current] = m.group(2)
        elif current is not None and line:
            out[current] += " " + line
    return {k: re.sub(r"-\s+", "", " ".join(v.split())) for k, v in out.items()}  # undo "pel- lam"


def exit_status_examples(page):
    """The command lines set in bold in EXIT STATUS, each with the status
    of the paragraph that gives it: [(status, "pellam ...")]."""
    with open(page) as f:
        src = f.read()
    body = src.split(".SH EXIT STATUS", 1)[1].split("\n.SH ", 1)[0]
    out, status, tag_next = [], None, False
    for line in body.splitlines():
        if line == ".TP":
            tag_next = True
            continue
        # .B sets all its words in bold, .BR only its first (quoted) one.
        bold = None
        if line.startswith(".B "):
            bold = line[3:].strip('"')
        elif line.startswith(".BR "):
            m = re.match(r'"([^"]*)"|(\S+)', line[4:])
            bold = m.group(1) or m.group(2)
        if tag_next:
            status, tag_next = int(line.split()[1]), False
        elif bold and bold.startswith("pellam"):
            out.append((status, bold.replace("\\-", "-")))
    return out


P = closed_port()
# Each form of the synopsis with the command lines that stand for it, and
# what EXIT STATUS says of each: (words, status, a phrase of that status's
# paragraph that covers the run, what the output shows). These runs have no
# display, so window mode ends at the window it cannot open.
FORMS = {
    "pellam": [([], 1, "the display", "cannot open the display")],
    "pellam PATH [mode=MODE]": [(["./", "mode=local"], 1, "the display", "cannot open the display"),
                                (["/", "mode=s3", "mode=local"], 1, "the display", "cannot open the display")],
    "pellam check [-u HOST] [-p PORT] [--no-cert] [--no-trace] [--full]": [
        (["check", "-p", P, "--no-cert"], 0, "a finished diagnostic", "[+] Diagnostic Summary"),
        (["check", "-u", "127.0.0.1", "-p", P, "--no-cert", "--no-trace", "--full"], 0, "a finished diagnostic",
         "    Mode:    Full"),
    ],
    "pellam {-v | --version}": [([w], 0, "version", "Pellam ") for w in ("-v", "--version")],
    "pellam [check] {-h | --help}": [(pre + [w], 0, "help", "Usage: ") for pre in ([], ["check"])
                                     for w in ("-h", "--help")],
}


class ManualPageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="pellam-man-")
        home = self.tmp.name
        self.env = {"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config"), "XDG_RUNTIME_DIR": os.path.join(home, "run"),
                    "PATH": "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "ASAN_OPTIONS": "detect_leaks=0"}
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        self.text, warnings = render(PAGE)
        self.assertEqual(warnings, "", "the page renders with warnings")
        self.exit = statuses(section(self.text, "EXIT STATUS"))

    def tearDown(self):
        self.tmp.cleanup()

    def run_pellam(self, words):
        return subprocess.run([EXE] + words, cwd=self.tmp.name, env=self.env, capture_output=True, text=True,
                              timeout=120)

    def check_run(self, words, status, phrase, shows):
        with self.subTest(words=words):
            self.assertIn(phrase, self.exit.get(status, ""), "EXIT STATUS does not say %d for %s" % (status, words))
            r = self.run_pellam(words)
            self.assertEqual(r.returncode, status, r.stdout + r.stderr)
            self.assertIn(shows, r.stdout + r.stderr)

    def test_every_synopsis_form_exits_as_exit_status_says(self):
        forms = [l for l in section(self.text, "SYNOPSIS") if l]
        self.assertEqual(forms, list(FORMS), "the synopsis changed: give each new form its runs here")
        for form, runs in FORMS.items():
            for words, status, phrase, shows in runs:
                self.check_run(words, status, phrase, shows)

    def test_every_example_of_exit_status_exits_with_it(self):
        examples = exit_status_examples(PAGE)
        self.assertGreaterEqual(len(examples), 6, examples)
        for status, example in examples:
            with self.subTest(example=example):
                self.assertIn(status, self.exit)
                r = self.run_pellam(example.split()[1:])
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn("error: ", r.stdout)  # each example is a refusal, told on standard output
        # The pre-check's refusals are the only ones that end with 1.
        self.assertNotIn("a word on the command line was refused", " ".join(self.exit.values()))

if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--page", required=True)
    args, rest = ap.parse_known_args()
    EXE, PAGE = os.path.abspath(args.exe), args.page
    unittest.main(argv=[sys.argv[0]] + rest)
