"""The include check against a small tree: a folder may include from what it names itself, never
from what its dependencies use in turn; a header beside the file and the basics at the root of
foundation/ are open to every folder.

Usage: check_layers_test.py PATH/TO/scripts/check-layers
"""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = None
LAYERS = "low: \nmid: low\ntop: mid\nprograms: top\n"


class CheckLayers(unittest.TestCase):
    def check(self, folder, includes):
        with tempfile.TemporaryDirectory() as root:
            for name in ("low", "mid", "top", "programs", "foundation"):
                os.mkdir(os.path.join(root, name))
            with open(os.path.join(root, folder, "file.cpp"), "w") as f:
                f.write("".join('#include "%s"\n' % h for h in includes))
            layers = os.path.join(root, "layers.txt")
            with open(layers, "w") as f:
                f.write(LAYERS)
            return subprocess.run([sys.executable, CHECK, root, layers], capture_output=True, text=True)

    def test_what_a_folder_may_include(self):
        for folder, header, allowed in (
                ("top", "mid/a.h", True),           # declared
                ("top", "low/a.h", False),          # only through mid: must be declared
                ("mid", "top/a.h", False),          # upwards
                ("top", "top/a.h", True),           # its own
                ("top", "beside.h", True),          # beside the file
                ("low", "foundation/NoCopy.h", True),
                ("programs", "top/a.h", True),      # a program folder, as declared
                ("programs", "mid/a.h", False)):
            with self.subTest(folder=folder, header=header):
                run = self.check(folder, [header])
                self.assertEqual(run.returncode, 0 if allowed else 1, run.stderr)
                if not allowed:
                    self.assertIn("%s/file.cpp: includes %s" % (folder, header), run.stderr)


if __name__ == "__main__":
    CHECK = sys.argv.pop(1)
    unittest.main()
