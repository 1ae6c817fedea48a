# -*- coding: utf-8 -*-
"""run_transfer against a stand-in for AnsibleModule that answers each
portavoctl command with a canned exit code and output."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import unittest

from ansible_collections.portavo.transfer.plugins.module_utils.portavoctl import run_transfer

PLAN_CHANGED = json.dumps(dict(archive="/srv/site1.zip", mode="import", changed=True, changes=[{"kind": "file"}]))
PLAN_UNCHANGED = json.dumps(dict(archive="/srv/site1.zip", mode="import", changed=False, changes=[]))
IMPORTED = "imported /srv/site1.zip\nbackup /opt/velastore/backup/VelastoreBackup_20270104010049.zip\n"
NOTHING = "Nothing to change; the server was not stopped.\n"
REFUSED = "portavoctl: unpacking the archive (0.0 MB)\nportavoctl: import of /srv/site1.zip refused:\n  damaged\n"


class Ended(Exception):
    pass


class FakeModule:
    """Records the commands and their environments; ends like AnsibleModule."""

    def __init__(self, answers, check_mode=False, **params):
        self.params = dict(install_dir="/opt/velastore", sysroot=None, portavoctl="/usr/bin/portavoctl",
                           passphrase=None, passphrase_file=None, only=None)
        self.params.update(params)
        self.check_mode = check_mode
        self._diff = False
        self.answers = list(answers)
        self.commands = []
        self.result = None

    def get_bin_path(self, name, required=False):
        return "/usr/bin/" + name

    def run_command(self, command, environ_update=None):
        self.commands.append((command, dict(environ_update or {})))
        return self.answers.pop(0)

    def exit_json(self, **result):
        self.result = dict(result, failed=False)
        raise Ended()

    def fail_json(self, **result):
        self.result = dict(result, failed=True)
        raise Ended()


def run(module):
    try:
        run_transfer(module, "import", "/srv/site1.zip")
    except Ended:
        pass
    return module.result


class RunTransferTest(unittest.TestCase):
    CASES = [
        # name, answers, check mode, changed, backup, commands run
        ("a change is imported", [(2, PLAN_CHANGED, ""), (0, IMPORTED, "")], False, True,
         "/opt/velastore/backup/VelastoreBackup_20270104010049.zip", 2),
        ("the import finds nothing to change after all", [(2, PLAN_CHANGED, ""), (0, NOTHING, "")], False, False,
         None, 2),
        ("nothing to change: no import", [(0, PLAN_UNCHANGED, "")], False, False, None, 1),
        ("check mode: the plan alone", [(2, PLAN_CHANGED, "")], True, True, None, 1),
    ]

    def test_changed_follows_the_plan_and_the_import(self):
        for name, answers, check_mode, changed, backup, count in self.CASES:
            with self.subTest(name):
                module = FakeModule(answers, check_mode=check_mode)
                result = run(module)
                self.assertFalse(result["failed"])
                self.assertEqual((result["changed"], result["backup"]), (changed, backup))
                self.assertEqual(len(module.commands), count)

    def test_a_refusal_fails_with_portavoctls_message(self):
        for name, answer in (
            ("the plan refused", (1, "", REFUSED)),
            ("a usage error, no plan", (2, "", "portavoctl: --only: unknown group x\n")),
        ):
            with self.subTest(name):
                result = run(FakeModule([answer]))
                self.assertTrue(result["failed"])
                self.assertEqual(result["msg"], answer[2].replace("portavoctl: unpacking the archive (0.0 MB)\n", "").strip())

    def test_the_commands(self):
        module = FakeModule([(2, PLAN_CHANGED, ""), (0, IMPORTED, "")], sysroot="/srv/root",
                            passphrase="s3cret", only=["config", "registry"])
        run(module)
        (plan, plan_env), (apply, apply_env) = module.commands
        self.assertEqual(plan, ["/usr/bin/portavoctl", "import", "/srv/site1.zip", "--dry-run", "--json", "--only",
                                "config,registry", "--install-dir", "/opt/velastore"])
        self.assertEqual(apply, ["/usr/bin/portavoctl", "import", "/srv/site1.zip", "--only", "config,registry",
                                 "--install-dir", "/opt/velastore"])
        for env in (plan_env, apply_env):
            self.assertEqual(env, {"PORTAVO_SYSROOT": "/srv/root", "PORTAVO_PASSPHRASE": "s3cret"})

    def test_a_passphrase_file_is_passed_by_its_path(self):
        module = FakeModule([(0, PLAN_UNCHANGED, "")], passphrase_file="/root/.pass", portavoctl="portavoctl")
        run(module)
        command, env = module.commands[0]
        self.assertEqual(command[0], "/usr/bin/portavoctl")
        self.assertEqual(command[command.index("--passphrase-file") + 1], "/root/.pass")
        self.assertEqual(env, {})


if __name__ == "__main__":
    unittest.main()
