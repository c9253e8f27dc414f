#!/usr/bin/python3
# -*- coding: utf-8 -*-
# Runs kiv-installer on the managed host for the kiv_station role. The installation token and
# the passwords reach the installer through its KIV_* environment variables, never through its
# command line, which every user of the host can read in /proc.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: kiv_installer
short_description: Plan, install or update a KIV station, or read its status
description:
  - C(action=check) runs C(COMMAND --check --json) and reports its plan; it changes nothing, also
    outside check mode. The task is changed when the installer exits with 2.
  - C(action=apply) runs C(COMMAND) (install or update); skipped in check mode.
  - C(action=status) runs C(status --json) and returns the document as the fact C(kiv_station).
  - Secrets are given to the installer as environment variables and are masked in every result.
options:
  action:
    description: What to run.
    choices: [check, apply, status]
    required: true
    type: str
  command:
    description: The installer's command for check and apply.
    choices: [install, update]
    default: update
    type: str
  installer:
    description: Path of the kiv-installer executable on the host.
    default: /usr/local/bin/kiv-installer
    type: path
  engine:
    description: Container engine of a new installation (install only).
    type: str
  values:
    description: C(--set) elements, each C(path=value); handed over in a root-only file
      (C(--set-file)), never on the command line.
    type: list
    elements: str
    default: []
  activate:
    description: Pass C(--activate) so that the station leaves maintenance mode after the run.
    type: bool
    default: false
  flags:
    description: Further installer flags without secrets (for example C(--kerberos)).
    type: list
    elements: str
    default: []
  token:
    description: Installation token (KIV_TOKEN).
    type: str
  one_time_token:
    description: One-time identity token of a synthetics station (KIV_ONE_TIME_TOKEN).
    type: str
  registry:
    description: Registry host (KIV_REGISTRY).
    type: str
  registry_username:
    description: Registry user (KIV_REGISTRY_USERNAME).
    type: str
  registry_password:
    description: Registry password (KIV_REGISTRY_PASSWORD).
    type: str
  proxy_url:
    description: Proxy URL (KIV_PROXY_URL); may carry user information.
    type: str
  proxy_username:
    description: Proxy user (KIV_PROXY_USERNAME).
    type: str
  proxy_password:
    description: Proxy password (KIV_PROXY_PASSWORD).
    type: str
author:
  - KIV installer team
"""

RETURN = r"""
rc:
  description: The installer's exit status.
  type: int
  returned: always
plan:
  description: The installer's change plan (action=check).
  type: dict
  returned: when action is check
lines:
  description: One line per planned change (action=check).
  type: list
  returned: when action is check
last_line:
  description: The installer's final console line.
  type: str
  returned: always
"""

import json
import os
import re
import tempfile

from ansible.module_utils.basic import AnsibleModule

SECRET_ENVIRONMENT = {
    "token": "KIV_TOKEN",
    "one_time_token": "KIV_ONE_TIME_TOKEN",
    "registry": "KIV_REGISTRY",
    "registry_username": "KIV_REGISTRY_USERNAME",
    "registry_password": "KIV_REGISTRY_PASSWORD",
    "proxy_url": "KIV_PROXY_URL",
    "proxy_username": "KIV_PROXY_USERNAME",
    "proxy_password": "KIV_PROXY_PASSWORD",
}

MARKS = re.compile(r"\x1b\[[0-9;]*m|^[\s\u2713\u2718\u2794\u26a0\ufe0f]+")


def last_line(text):
    """The last non-empty console line without colours and without its mark."""
    lines = [MARKS.sub("", line).strip() for line in re.split(r"[\r\n]", text or "")]
    lines = [line for line in lines if line]
    return lines[-1] if lines else ""


def installer_environment(params):
    env = {"NO_COLOR": "1", "TERM": "dumb"}
    for name, variable in SECRET_ENVIRONMENT.items():
        if params.get(name):
            env[variable] = params[name]
    return env


def run_installer(module, env, check):
    """Runs the installer with the values in a root-only file (mkstemp makes it 0600), so that
    none of them stands on its command line; the file is gone when the run ends."""
    path = None
    if module.params["values"]:
        if any("\n" in value for value in module.params["values"]):
            module.fail_json(msg="a value holds a line break")
        fd, path = tempfile.mkstemp(prefix="kiv-installer-values.")
        with os.fdopen(fd, "w") as out:
            out.write("".join(value + "\n" for value in module.params["values"]))
    try:
        return module.run_command(
            command_line(module.params, check, path), environ_update=env, check_rc=False
        )
    finally:
        if path:
            os.unlink(path)


def command_line(params, check, values_path=None):
    argv = [params["installer"], params["command"]]
    if check:
        argv += ["--check", "--json"]
    if params["command"] == "install" and params.get("engine"):
        argv += ["--engine", params["engine"]]
    if values_path:
        argv += ["--set-file", values_path]
    if params["activate"]:
        argv.append("--activate")
    argv += params["flags"]
    return argv


def file_diffs(plan):
    # Ansible diffs the whole texts itself when the installer gives them (small files); for a
    # big file only the installer's own diff comes, already made and masked.
    diffs = []
    for change in plan.get("changes", []):
        if "before" in change and "after" in change:
            diffs.append(
                {
                    "before_header": change["subject"],
                    "after_header": change["subject"],
                    "before": change["before"],
                    "after": change["after"],
                }
            )
        elif change.get("diff"):
            diffs.append({"prepared": change["diff"]})
        elif change.get("kind") == "engine":
            diffs.append({"prepared": change["line"] + "\n"})
    return diffs


def run_check(module, env):
    rc, out, err = run_installer(module, env, True)
    if rc not in (0, 2):
        module.fail_json(msg=last_line(err) or "kiv-installer failed", rc=rc, stderr=err)
    try:
        plan = json.loads(out)
    except ValueError:
        module.fail_json(msg="kiv-installer gave no change plan", rc=rc, stdout=out, stderr=err)
    lines = [change.get("line", "") for change in plan.get("changes", [])]
    # Exit status 2 is the installer's "would change", not a failure.
    module.exit_json(
        changed=rc == 2,
        failed=False,
        rc=rc,
        plan=plan,
        lines=lines,
        last_line=last_line(err),
        diff=file_diffs(plan),
    )


def run_apply(module, env):
    if module.check_mode:
        module.exit_json(changed=True, rc=0, last_line="skipped in check mode")
    rc, out, err = run_installer(module, env, False)
    final = last_line(out + "\n" + err)
    if rc != 0:
        # The host fails, so that a rollout in batches stops; whether the previous station runs
        # again is the installer's record of the run, not a guess from its text.
        module.fail_json(
            msg=final or "kiv-installer failed",
            rc=rc,
            rolled_back=last_run(module, env).get("rolledBack", False),
            stdout=out,
            stderr=err,
        )
    module.exit_json(changed=True, rc=rc, last_line=final, stdout=out)


def last_run(module, env):
    """How the installer recorded its last install or update; empty when it cannot tell."""
    _, out, _ = module.run_command(
        [module.params["installer"], "status", "--json"], environ_update=env, check_rc=False
    )
    try:
        return json.loads(out).get("lastRun") or {}
    except (ValueError, AttributeError):
        return {}


def run_status(module, env):
    rc, out, err = module.run_command(
        [module.params["installer"], "status", "--json"], environ_update=env, check_rc=False
    )
    try:
        status = json.loads(out)
    except ValueError:
        module.fail_json(msg=last_line(err) or "kiv-installer status failed", rc=rc, stderr=err)
    # A station that is not installed or not healthy is a fact, not a failure of this task.
    module.exit_json(
        changed=False,
        failed=False,
        rc=rc,
        last_line=last_line(err),
        ansible_facts={"kiv_station": status},
    )


def main():
    module = AnsibleModule(
        argument_spec=dict(
            action=dict(type="str", required=True, choices=["check", "apply", "status"]),
            command=dict(type="str", default="update", choices=["install", "update"]),
            installer=dict(type="path", default="/usr/local/bin/kiv-installer"),
            engine=dict(type="str"),
            # A value can be a credential; neither list shows in the task's results.
            values=dict(type="list", elements="str", default=[], no_log=True),
            activate=dict(type="bool", default=False),
            flags=dict(type="list", elements="str", default=[], no_log=True),
            token=dict(type="str", no_log=True),
            one_time_token=dict(type="str", no_log=True),
            registry=dict(type="str"),
            registry_username=dict(type="str"),
            registry_password=dict(type="str", no_log=True),
            proxy_url=dict(type="str", no_log=True),
            proxy_username=dict(type="str"),
            proxy_password=dict(type="str", no_log=True),
        ),
        supports_check_mode=True,
    )
    env = installer_environment(module.params)
    action = module.params["action"]
    if action == "check":
        run_check(module, env)
    elif action == "apply":
        run_apply(module, env)
    else:
        run_status(module, env)


if __name__ == "__main__":
    main()
