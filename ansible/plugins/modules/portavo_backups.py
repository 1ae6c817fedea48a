#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: portavo_backups
short_description: List the backups of a Velastore installation, and keep only the newest
description:
  - Runs C(portavoctl backups) on the managed host. It lists the backups the
    imports and restores of the installation wrote in its C(backup) folder;
    with I(keep) it removes all but the newest I(keep) of them.
  - Only backups of this installation are counted and removed; any other
    file in that folder is left alone.
version_added: 1.0.0
extends_documentation_fragment:
  - portavo.transfer.portavoctl
options:
  keep:
    description:
      - Remove all backups but the I(keep) newest (at least 1).
      - When not given, nothing is removed.
    type: int
attributes:
  check_mode:
    support: full
    description: Reports which backups would be removed, and removes none.
  diff_mode:
    support: none
author:
  - The Portavo developers
"""

EXAMPLES = r"""
- name: Keep the five newest backups
  portavo.transfer.portavo_backups:
    install_dir: /opt/velastore
    keep: 5
"""

RETURN = r"""
backups:
  description: The backups' names, newest first, as they were before any removal.
  returned: success
  type: list
  elements: str
  sample: [VelastoreBackup_20270104010049.zip, VelastoreBackup_20270104005952.zip]
removed:
  description: The paths of the backups removed (in check mode, that would be).
  returned: success
  type: list
  elements: str
"""

import os
import re

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.portavo.transfer.plugins.module_utils.portavoctl import (
    COMMON_ARGS,
    Portavoctl,
)

# A backup in the listing: "  2027-01-04 00:59:52 UTC    21.1 kB  NAME  (encrypted)".
_LISTED = re.compile(r"^  \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC +\S+ \S+  (\S+)")


def main():
    options = dict(keep=dict(type="int"))
    options.update(COMMON_ARGS)
    module = AnsibleModule(argument_spec=options, supports_check_mode=True)
    keep = module.params["keep"]
    if keep is not None and keep < 1:
        module.fail_json(msg="keep must be at least 1")
    ctl = Portavoctl(module)
    listing = ctl.run(["backups"])
    if listing[0] != 0:
        ctl.fail("backups", *listing)
    backups = [m.group(1) for m in map(_LISTED.match, listing[1].splitlines()) if m]
    removed = []
    if keep is not None and module.check_mode:
        folder = os.path.join(ctl.install_dir, "backup")
        removed = [os.path.join(folder, name) for name in backups[keep:]]
    elif keep is not None and len(backups) > keep:
        rc, stdout, stderr = ctl.run(["backups", "--keep", str(keep)])
        if rc != 0:
            ctl.fail("backups", rc, stdout, stderr)
        removed = [line[len("removed "):] for line in stdout.splitlines() if line.startswith("removed ")]
    module.exit_json(changed=bool(removed), backups=backups, removed=removed)


if __name__ == "__main__":
    main()
