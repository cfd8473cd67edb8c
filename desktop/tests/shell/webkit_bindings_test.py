"""The sanitizer build's program and WebKit: the libraries bind to functions
the program exports (the shared_ptr count's members among them) and call
them with their own objects, which carry no type information the vptr check
knows. A copy built with that check stops the program the first time WebKit
releases such an object (its idle JavaScript context, seconds after a page
call). The count's members stay the program's own, and every other
function both sides name is an unchecked copy.

Run: webkit_bindings_test.py --exe <pellam>
"""
import argparse
import re
import subprocess
import sys
import unittest

EXE = None
VPTR_CHECK = "__ubsan_handle_dynamic_type_cache_miss"


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True, check=True, timeout=300).stdout


def webkit_libraries(exe):
    """The WebKit and JavaScript engine libraries the program loads."""
    found = re.findall(r"=> (\S*/lib(?:webkit2gtk|javascriptcoregtk)-[^ ]*) ", run("ldd", exe))
    return sorted(set(found))


def dynamic_names(path):
    """What a library names in its dynamic symbols: what it uses and what it
    defines (the program's copy stands in for its own)."""
    return {line.split()[-1] for line in run("nm", "-D", path).splitlines() if line.strip()}


def exported_functions(exe):
    """name -> (address, size) of the functions the program exports."""
    out = {}
    for line in run("nm", "-D", "--defined-only", "-S", exe).splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in ("T", "W", "i"):
            out[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return out


class WebKitBindingsTest(unittest.TestCase):
    def test_functions_webkit_binds_to_carry_no_vptr_check(self):
        libraries = webkit_libraries(EXE)
        self.assertEqual(len(libraries), 2, libraries)
        named = set().union(*(dynamic_names(lib) for lib in libraries))
        functions = exported_functions(EXE)
        shared = sorted(set(functions) & named)
        # The count's members, which stopped the program, are not exported.
        own = ("_ZNSt16_Sp_counted_base", "_ZNKSt16_Sp_counted_base")
        self.assertEqual([n for n in functions if n.startswith(own)], [])
        checked = []
        for name in shared:
            start, size = functions[name]
            code = run("objdump", "-d", "--no-show-raw-insn", "--start-address=%#x" % start,
                       "--stop-address=%#x" % (start + size), EXE)
            if VPTR_CHECK in code:
                checked.append(run("c++filt", name).strip())
        self.assertEqual(checked, [])


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("cases", nargs="*")
    a = ap.parse_args()
    EXE = a.exe
    unittest.main(argv=[sys.argv[0]] + a.cases, verbosity=2)
