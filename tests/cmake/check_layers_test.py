#!/usr/bin/env python3
"""The layer check over small made-up trees: it passes a tree whose links and
includes go inward and refuses a link to a library of a higher rank, a link
to itself and an include of a library that is not linked."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "check_layers.py")


def run(layers, files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        layers_path = os.path.join(root, "layers.txt")
        with open(layers_path, "w", encoding="utf-8") as f:
            f.write("".join(f"{t}={folder}={' '.join(links)}\n" for t, folder, links in layers))
        out = subprocess.run([sys.executable, CHECK, layers_path, root], capture_output=True, text=True)
        return out.returncode, out.stdout


BASE = [("trv_common", "common", []), ("trv_platform", "platform", ["trv_common"]),
        ("trv_jvlink", "jvlink", ["trv_common"]), ("trv_app", "app", ["trv_jvlink", "trv_platform"])]
FILES = {"common/a.hpp": "", "platform/b.cpp": '#include "common/a.hpp"\n',
         "jvlink/c.cpp": '#include "common/a.hpp"\n', "app/d.cpp": '#include "jvlink/c.hpp"\n'}


class CheckLayers(unittest.TestCase):
    def test_inward_tree_passes(self):
        code, out = run(BASE, FILES)
        self.assertEqual(code, 0, out)

    def test_refusals(self):
        cases = [
            ("link to a higher rank", [("trv_common", "common", []),
                                       ("trv_platform", "platform", ["trv_common", "trv_jvlink"])] + BASE[2:],
             FILES, "trv_platform links trv_jvlink"),
            ("link to itself", BASE[:1] + [("trv_platform", "platform", ["trv_platform"])] + BASE[2:], FILES,
             "trv_platform links trv_platform"),
            ("include of a library not linked", BASE, dict(FILES, **{"platform/e.cpp": '#include "jvlink/c.hpp"\n'}),
             "platform/e.cpp: includes jvlink/c.hpp"),
        ]
        for name, layers, files, line in cases:
            with self.subTest(name):
                code, out = run(layers, files)
                self.assertEqual(code, 1, out)
                self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
