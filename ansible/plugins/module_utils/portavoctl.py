# -*- coding: utf-8 -*-
"""Runs portavoctl for the modules of portavo.transfer.

Everything the modules know about an installation comes from portavoctl's
output and exit codes: the plan of `--dry-run --json`, the result lines of
a transfer on standard output, and the reasons it prints on standard error.
The passphrase goes to portavoctl only through its environment
(PORTAVO_PASSPHRASE) or as the path of a file, never on its command line.
"""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import re

from ansible.module_utils.basic import AnsibleModule

# The options every module takes.
COMMON_ARGS = dict(
    install_dir=dict(type="path", required=True),
    sysroot=dict(type="path"),
    portavoctl=dict(type="path", default="portavoctl"),
)

# The options of a module that may open or write an encrypted archive.
PASSPHRASE_ARGS = dict(
    passphrase=dict(type="str", no_log=True),
    passphrase_file=dict(type="path", no_log=False),
)
PASSPHRASE_EXCLUSIVE = [("passphrase", "passphrase_file")]

# The groups of an archive that --only takes.
ONLY_ARG = dict(type="list", elements="str", choices=["config", "registry", "databases"])

# A progress line on standard error when it is not a terminal:
# "portavoctl: writing the backup (48.8 MB)". Errors name a path or end with
# a colon, so they never match.
_PROGRESS = re.compile(r"^portavoctl: [a-z][a-z ]*( \([0-9.]+ [kMGT]?B\))?$")

NOTHING_TO_CHANGE = "Nothing to change"


def error_text(stderr):
    """portavoctl's message on standard error, without its progress lines."""
    lines = [line for line in stderr.splitlines() if not _PROGRESS.match(line)]
    return "\n".join(lines).strip()


class Portavoctl:
    """portavoctl for one installation, with the module's options."""

    def __init__(self, module):
        self.module = module
        params = module.params
        self.install_dir = params["install_dir"]
        program = params["portavoctl"]
        if "/" not in program:
            program = module.get_bin_path(program, required=True)
        self.program = program
        self.environ = {}
        if params.get("sysroot"):
            self.environ["PORTAVO_SYSROOT"] = params["sysroot"]
        self.passphrase_args = []
        if params.get("passphrase"):
            self.environ["PORTAVO_PASSPHRASE"] = params["passphrase"]
        elif params.get("passphrase_file"):
            self.passphrase_args = ["--passphrase-file", params["passphrase_file"]]

    def run(self, args):
        """Runs portavoctl ARGS --install-dir DIR; returns (rc, stdout, stderr)."""
        command = [self.program] + args + ["--install-dir", self.install_dir]
        return self.module.run_command(command, environ_update=self.environ)

    def fail(self, command, rc, stdout, stderr):
        """Ends the module as failed with portavoctl's own message."""
        message = error_text(stderr) or "portavoctl %s exited with %d and said nothing" % (command, rc)
        self.module.fail_json(msg=message, rc=rc, stdout=stdout, stderr=stderr)

    def plan(self, command, target, only, with_diff):
        """The plan of `COMMAND [TARGET] --dry-run --json` as a dict."""
        args = [command] + ([target] if target else []) + ["--dry-run", "--json"]
        args += (["--diff"] if with_diff else []) + only_args(only) + self.passphrase_args
        rc, stdout, stderr = self.run(args)
        if rc in (0, 2):
            try:
                return json.loads(stdout)
            except ValueError:
                pass  # exit 2 is also a usage error, with nothing on stdout
        if rc == 0:
            self.module.fail_json(msg="portavoctl %s --dry-run --json printed no plan" % command, stdout=stdout)
        self.fail(command, rc, stdout, stderr)

    def transfer(self, command, target, only):
        """Runs the import or restore; returns (applied, backup path or None)."""
        args = [command] + ([target] if target else []) + only_args(only)
        rc, stdout, stderr = self.run(args + self.passphrase_args)
        if rc != 0:
            self.fail(command, rc, stdout, stderr)
        backup = None
        for line in stdout.splitlines():
            if line.startswith("backup "):
                backup = line[len("backup "):]
        return NOTHING_TO_CHANGE not in stdout, backup


def only_args(only):
    return ["--only", ",".join(only)] if only else []


def transfer_module(options):
    """The AnsibleModule of an import or restore: its own `options` beside
    the common ones and the passphrase's, with check mode."""
    merged = dict(options)
    merged.update(COMMON_ARGS)
    merged.update(PASSPHRASE_ARGS)
    return AnsibleModule(
        argument_spec=merged,
        mutually_exclusive=PASSPHRASE_EXCLUSIVE,
        supports_check_mode=True,
    )


def run_transfer(module, command, target):
    """The import or restore of TARGET as the module's result: the plan first,
    then (unless in check mode, and only when the plan has a change) the
    transfer, whose own "Nothing to change" has the last word."""
    ctl = Portavoctl(module)
    only = module.params["only"]
    plan = ctl.plan(command, target, only, module._diff)
    result = dict(
        changed=bool(plan.get("changed")),
        source=plan.get("archive"),
        changes=plan.get("changes", []),
        counts=plan.get("counts", {}),
        groups=plan.get("groups", []),
        server=plan.get("server", {}),
        backup=None,
    )
    if module._diff:
        result["diff"] = plan_diff(plan, ctl.install_dir)
    if result["changed"] and not module.check_mode:
        result["changed"], result["backup"] = ctl.transfer(command, target, only)
    module.exit_json(**result)


def plan_diff(plan, install_dir):
    """The plan's changes as Ansible's before and after texts: a registry value
    a line, a configuration file as its unified diff shows it, a database (or
    a file without a diff) a line with its size and SHA-256."""
    before, after = [], []
    for change in plan.get("changes", []):
        kind = change.get("kind")
        if kind == "registry":
            name = "%s\\%s" % (change["key"], change["value"])
            for side, suffix in ((before, "Before"), (after, "After")):
                if "type" + suffix in change:
                    data = json.dumps(change.get("data" + suffix))
                    side.append("%s = %s %s" % (name, change["type" + suffix], data))
        elif kind == "registryKey":
            side = after if change.get("action") == "added" else before
            side.append("[%s]" % change["key"])
        elif kind == "file" and "diff" in change:
            _file_diff(change, before, after)
        else:
            note = " (%s, not shown)" % change["diffOmitted"] if "diffOmitted" in change else ""
            for side, suffix in ((before, "Before"), (after, "After")):
                if "sha256" + suffix in change:
                    side.append(_summary(change, suffix) + note)
    return dict(
        before_header="%s (now)" % install_dir,
        after_header="%s (after the %s)" % (install_dir, plan.get("mode", "import")),
        before="".join(line + "\n" for line in before),
        after="".join(line + "\n" for line in after),
    )


def _summary(change, suffix):
    return "%s  %s bytes  sha256 %s" % (
        change["path"],
        change.get("size" + suffix, "?"),
        change["sha256" + suffix],
    )


def _file_diff(change, before, after):
    """The lines of each side of a unified diff, under the file's summary."""
    for side, suffix in ((before, "Before"), (after, "After")):
        if "sha256" + suffix in change:
            side.append("== " + _summary(change, suffix))
    lines = change["diff"].splitlines()
    while lines and (lines[0].startswith("--- ") or lines[0].startswith("+++ ")):
        lines.pop(0)
    for line in lines:
        if line.startswith("@@"):
            if "sha256Before" in change:
                before.append(line)
            if "sha256After" in change:
                after.append(line)
        elif line.startswith("-"):
            before.append(line[1:])
        elif line.startswith("+"):
            after.append(line[1:])
        elif line.startswith(" "):
            before.append(line[1:])
            after.append(line[1:])
