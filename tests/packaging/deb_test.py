"""The Debian package, made by CPack from this build tree as
scripts/package.sh makes it from a Release tree: named
kelvox_<version>_amd64.deb, with computed run-time dependencies; lintian
finds no error; unpacked into a temporary root, its binary prints its
version and help and starts and stops a simulator, and the documentation
lies where the install rules put it."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from simulator import Simulator, main, run

BUILD_DIR = os.environ["KELVOX_BUILD_DIR"]
VERSION = os.environ["KELVOX_VERSION"]


@unittest.skipUnless(shutil.which("dpkg-deb") and shutil.which("lintian"),
                     "dpkg-dev and lintian are installed by scripts/setup.sh")
class DebianPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        made = subprocess.run(["cpack", "-G", "DEB", "-B", cls.dir.name], cwd=BUILD_DIR,
                              capture_output=True, text=True)
        assert made.returncode == 0, made.stdout + made.stderr
        cls.deb = os.path.join(cls.dir.name, f"kelvox_{VERSION}_amd64.deb")
        cls.root = os.path.join(cls.dir.name, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_has_computed_dependencies(self):
        depends = subprocess.run(["dpkg-deb", "-f", self.deb, "Depends"], capture_output=True,
                                 text=True, check=True).stdout
        self.assertIn("libc6 (>=", depends)
        self.assertIn("libstdc++6", depends)

    def test_lintian_finds_no_error(self):
        done = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertNotRegex(done.stdout, r"(?m)^E: ")

    def test_unpacked_binary_runs(self):
        binary = os.path.join(self.root, "usr/bin/kelvox")
        self.assertEqual(run(["version"], binary=binary).stdout, f"kelvox {VERSION}\n")
        self.assertIn("kelvox version", run(["help"], binary=binary).stdout)
        with Simulator(["-debug=false"], binary=binary) as sim:
            self.assertTrue(sim.ready(), sim.output())
            stopped = run(["-port", str(sim.port), "-host", "127.0.0.1", "stop"], binary=binary)
            self.assertEqual(stopped.stdout, "Simulator stopped\n")
            self.assertEqual(sim.process.wait(60), 0)

    def test_installs_the_documentation(self):
        doc = os.path.join(self.root, "usr/share/doc/kelvox")
        for path in ["usr/share/man/man1/kelvox.1.gz", "usr/share/bash-completion/completions/kelvox",
                     "usr/share/zsh/vendor-completions/_kelvox"]:
            self.assertTrue(os.path.isfile(os.path.join(self.root, path)), path)
        for name in ["README.md", "copyright", "changelog.gz", "openapi.json", "api-reference.md"]:
            self.assertTrue(os.path.isfile(os.path.join(doc, name)), name)
        self.assertGreaterEqual(len(glob.glob(os.path.join(doc, "examples", "*.json"))), 5)


if __name__ == "__main__":
    main()
