"""The "First five minutes" walk-through of README.md, its commands taken
from the README as they stand: the first one starts the simulator, the
others run one after the other in one shell, with kelvox on the PATH. The
port (and the start command's database) are the test's own."""

import json
import os
import re
import signal
import subprocess
import tempfile
import unittest

from simulator import BINARY, SOURCE_DIR, free_port, main, prepare_database, wait_until

MARK = "@@@ "


def walkthrough():
    with open(os.path.join(SOURCE_DIR, "README.md")) as f:
        readme = f.read()
    start = readme.index("## First five minutes")
    section = readme[start:readme.index("\n## ", start)]
    return [line[4:] for line in section.splitlines() if line.startswith("    ")]


class ReadmeWalkthroughTest(unittest.TestCase):
    def test_runs_as_written(self):
        commands = walkthrough()
        self.assertTrue(commands[0].startswith("kelvox start "), commands)
        port = free_port()
        work = tempfile.TemporaryDirectory()
        db = prepare_database(os.path.join(work.name, "db"))
        env = {**os.environ, "PATH": os.path.dirname(BINARY) + os.pathsep + os.environ["PATH"]}

        def local(command, options):
            command = re.sub(r"(^|\$\()kelvox ", rf"\1kelvox {options} ", command)
            return command.replace("localhost:8080", f"127.0.0.1:{port}")

        server = subprocess.Popen(["sh", "-c", "exec " + local(commands[0], f"-port {port} -db {db}")],
                                  cwd=work.name, env=env, stdout=subprocess.DEVNULL)
        try:
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(work.name, "events.json"))
                                       and subprocess.run(["kelvox", "-port", str(port), "stoken"],
                                                          env=env, capture_output=True).returncode == 0))
            script = "set -e\n" + "".join(f"echo; echo '{MARK}{i}'\n{local(c, f'-port {port}')}\n"
                                          for i, c in enumerate(commands[1:]))
            done = subprocess.run(["sh", "-c", script], cwd=work.name, env=env,
                                  capture_output=True, text=True, timeout=300)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            self.assertEqual(server.wait(60), 0)
        finally:
            if server.poll() is None:
                server.send_signal(signal.SIGINT)
                server.wait(60)
        outputs = list(zip(commands[1:], re.split(rf"\n{MARK}\d+\n", done.stdout)[1:]))
        self.check(outputs, work.name)
        work.cleanup()

    def check(self, outputs, work):
        def replies(text):
            return [json.loads(out) for command, out in outputs if text in command]

        self.assertEqual([r["status"] for r in replies("/registerZOLUserSrv")], [0, -1, 0])
        self.assertEqual(replies("pupil-2")[0]["errorNumber"], 9601)
        self.assertEqual(replies("/associateZOLLicenseSrv")[0]["status"], 0)
        licenses = replies("/getZOLLicensesSrv")[0]["licenses"]
        self.assertEqual(len(licenses), 3)
        self.assertEqual(sum(lic.get("clientUserIdStr") == "pupil-1" for lic in licenses), 1)
        with open(os.path.join(work, "log.json")) as f:
            log = json.load(f)
        types = [entry["type"] for entry in log]
        self.assertIn("Set Configuration", types)
        self.assertEqual(int(outputs[-2][1]), len(log))


if __name__ == "__main__":
    main()
