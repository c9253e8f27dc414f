#!/usr/bin/python3
# The role's kiv_installer module, run as Ansible runs it (a module file given its arguments as
# JSON) against a stand-in installer that prints a change plan of the installer's JSON form: what
# reaches Ansible's diff view for each kind of change, and the exit status read as "changed".
import json
import os
import stat
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("KIV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
MODULE = os.path.join(SOURCE, "deploy/ansible/roles/kiv_station/library/kiv_installer.py")
# The interpreter Debian's ansible-core runs modules with, which has its module_utils.
ANSIBLE_PYTHON = "/usr/bin/python3"

SMALL_FILE = {
    "kind": "file", "action": "change", "subject": "/opt/kiv/docker-compose.yaml",
    "line": "change file /opt/kiv/docker-compose.yaml",
    "diff": "--- a\n+++ b\n@@ -1 +1 @@\n-X=1\n+X=2\n",
    "before": "X=1\n", "after": "X=2\n",
}
# Above the installer's size limit the whole texts are left out; only its diff comes.
BIG_FILE = {
    "kind": "file", "action": "change", "subject": "/opt/kiv/big.json",
    "line": "change file /opt/kiv/big.json",
    "diff": "--- a\n+++ b\n@@ -7 +7 @@\n-old\n+new\n",
}
ENGINE = {
    "kind": "engine", "action": "rewrite", "subject": "engine docker daemon configuration",
    "line": "rewrite engine docker daemon configuration: log-driver: (none) -> syslog; "
            "the engine restarts",
    "diff": "",
}
PULL = {"kind": "image", "action": "pull", "subject": "redis", "line": "pull image redis",
        "diff": ""}

CASES = [
    # name, the plan's changes, installer exit status, changed, what Ansible's diff view gets
    ("small file: Ansible diffs the whole texts", [SMALL_FILE], 2, True,
     [{"before_header": SMALL_FILE["subject"], "after_header": SMALL_FILE["subject"],
       "before": "X=1\n", "after": "X=2\n"}]),
    ("big file: the installer's own diff", [BIG_FILE], 2, True,
     [{"prepared": BIG_FILE["diff"]}]),
    ("engine row: its line", [ENGINE], 2, True, [{"prepared": ENGINE["line"] + "\n"}]),
    ("a pull has no diff", [PULL], 2, True, []),
    ("nothing to change", [], 0, False, []),
]


def run_module(work, plan, status, last_line="✓ check finished"):
    installer = os.path.join(work, "kiv-installer")
    with open(os.path.join(work, "plan.json"), "w") as f:
        json.dump(plan, f)
    with open(installer, "w") as f:
        f.write("#!/bin/sh\ncat '%s/plan.json'\necho '%s' >&2\nexit %d\n"
                % (work, last_line, status))
    os.chmod(installer, stat.S_IRWXU)
    args = {"ANSIBLE_MODULE_ARGS": {"action": "check", "command": "update",
                                    "installer": installer, "_ansible_check_mode": True}}
    with open(os.path.join(work, "args.json"), "w") as f:
        json.dump(args, f)
    done = subprocess.run([ANSIBLE_PYTHON, MODULE, os.path.join(work, "args.json")],
                          capture_output=True, text=True, check=False)
    return json.loads(done.stdout)


class CheckActionTest(unittest.TestCase):
    def test_each_kind_of_change_reaches_the_diff_view(self):
        for name, changes, status, changed, diff in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                plan = {"changed": bool(changes), "changes": changes}
                result = run_module(work, plan, status)
                self.assertFalse(result.get("failed", False), result)
                self.assertEqual(changed, result["changed"])
                self.assertEqual(diff, result["diff"])
                self.assertEqual([c["line"] for c in changes], result["lines"])

    def test_a_failed_check_fails_the_task_with_the_installers_last_line(self):
        with tempfile.TemporaryDirectory() as work:
            plan = {"failed": True, "error": "the engine does not answer"}
            result = run_module(work, plan, 1, "✘ the engine does not answer")
            self.assertTrue(result["failed"])
            self.assertEqual("the engine does not answer", result["msg"])


if __name__ == "__main__":
    unittest.main()
