"""The texts made from the program's own: `kelvox version`, the manual page
(renders, names every command word and option of the usage text), the bash
completion (loads, completes command words, options and their values) and
the zsh completion (parses, names every option)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from simulator import BINARY, DOCS_DIR, main, run

USAGE = run([]).stdout
COMMANDS = USAGE[USAGE.index("\nCommands\n"):]
# "kelvox <word>" at the head of an entry, and "(also: kelvox <word>)".
WORDS = sorted(set(re.findall(r"^    kelvox ([a-z]+)", COMMANDS, re.M) +
                   re.findall(r"\(also: kelvox ([a-z]+)", COMMANDS)))
OPTIONS = sorted(set(re.findall(r"(?<![\w-])(-[a-zA-Z][\w-]*)", USAGE)))


def bash_complete(line, cwd=None):
    """The words the completion script offers for the line as typed."""
    script = f"""
source {os.path.join(DOCS_DIR, 'kelvox.bash')}
COMP_LINE='{line}'
read -ra COMP_WORDS <<< "$COMP_LINE"
[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')
COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1))
_kelvox
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=cwd)
    if done.returncode != 0:
        raise AssertionError(done.stderr)
    return [word for word in done.stdout.splitlines() if word]


class VersionTest(unittest.TestCase):
    def test_version_names_the_release_and_the_commit(self):
        done = run(["version"])
        self.assertEqual(done.returncode, 0)
        self.assertEqual(done.stdout, f"kelvox {os.environ['KELVOX_VERSION']}\n")
        self.assertRegex(done.stdout, r"^kelvox \d+\.\d+\.\d+(\+git\d+\.g[0-9a-f]{7})?\n$")

    def test_usage_and_help_list_the_command_word(self):
        self.assertIn("version", WORDS)
        self.assertIn("    kelvox version\n", run(["help"]).stdout)


class ManPageTest(unittest.TestCase):
    def test_renders_and_names_every_command_word_and_option(self):
        self.assertGreater(len(WORDS), 10)
        done = subprocess.run(["man", "--warnings", "-l", os.path.join(DOCS_DIR, "kelvox.1.gz")],
                              capture_output=True, text=True, env={**os.environ, "MANWIDTH": "80"})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, "")
        text = done.stdout.replace("\u2010", "-").replace("\u2212", "-")
        self.assertIn("kelvox - a simulator", text)
        for word in WORDS:
            self.assertRegex(text, rf"kelvox {word}\b")
        for option in OPTIONS:
            self.assertIn(option, text)


class BashCompletionTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        for name in ("errors.json", "notes.txt"):
            open(os.path.join(cls.dir.name, name), "w").close()
        os.mkdir(os.path.join(cls.dir.name, "data"))

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_completes(self):
        cases = [
            ("kelvox sta", ["start"]),
            ("kelvox -port 9000 sto", ["stoken", "stop"]),
            ("kelvox ver", ["version"]),
            ("kelvox -look", ["-lookup", "-lookupTimeout"]),
            ("kelvox start -lookup ", ["builtin"]),
            ("kelvox start -db ", ["data"]),
            ("kelvox log -output n", ["notes.txt"]),
            ("kelvox start ", ["data", "errors.json"]),
            ("kelvox -port ", []),
        ]
        for line, words in cases:
            with self.subTest(line=line):
                self.assertEqual(sorted(bash_complete(line, cwd=self.dir.name)), words)

    def test_offers_every_option(self):
        offered = bash_complete("kelvox -")
        self.assertLessEqual(set(OPTIONS), set(offered))
        self.assertIn("-p", offered)


@unittest.skipUnless(shutil.which("zsh"), "zsh is installed by scripts/setup.sh")
class ZshCompletionTest(unittest.TestCase):
    def test_parses_and_names_every_option_and_command_word(self):
        path = os.path.join(DOCS_DIR, "_kelvox")
        done = subprocess.run(["zsh", "-n", path], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.startswith("#compdef kelvox\n"))
        for option in OPTIONS:
            self.assertIn(f"{option}=", text)
        for word in WORDS:
            self.assertRegex(text, rf"[( ]{word}[ )]")


if __name__ == "__main__":
    main()
