#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: portavo_restore
short_description: Bring a Velastore installation back to one of its backups
description:
  - Runs C(portavoctl restore) on the managed host. The installation is
    brought back exactly to what the backup holds (configuration files and
    databases the backup lacks are removed, the server's registry branches
    replaced whole), after a backup of the current state.
  - The plan (C(portavoctl restore --dry-run --json)) comes first; only when
    it has a change is the backup restored, so an installation that already
    is what the backup holds is left alone and its server is not stopped.
version_added: 1.0.0
extends_documentation_fragment:
  - portavo.transfer.portavoctl
  - portavo.transfer.portavoctl.passphrase
  - portavo.transfer.portavoctl.only
  - portavo.transfer.portavoctl.plan
options:
  backup:
    description:
      - The backup to restore, a path or a name in the installation's
        C(backup) folder.
      - When not given, the backup written last by this installation.
    type: str
notes:
  - The backup of an encrypted archive's import is encrypted with the same
    passphrase; give it to restore that backup.
seealso:
  - module: portavo.transfer.portavo_import
  - module: portavo.transfer.portavo_backups
author:
  - The Portavo developers
"""

EXAMPLES = r"""
- name: Undo the last import
  portavo.transfer.portavo_restore:
    install_dir: /opt/velastore

- name: Bring back only the configuration files of a named backup
  portavo.transfer.portavo_restore:
    install_dir: /opt/velastore
    backup: VelastoreBackup_20270104005952.zip
    only: [config]
"""

RETURN = r"""
changes:
  description: The plan's changes, as C(portavoctl restore --dry-run --json) names them.
  returned: success
  type: list
  elements: dict
counts:
  description: How many files, registry values and registry keys change.
  returned: success
  type: dict
groups:
  description: The groups that were compared and taken.
  returned: success
  type: list
  elements: str
server:
  description: How the server runs, and whether the restore stops it.
  returned: success
  type: dict
source:
  description: The backup restored (or that would be), as portavoctl names it.
  returned: success
  type: str
backup:
  description: The backup of the state before the restore (null when nothing was restored).
  returned: success
  type: str
"""

from ansible_collections.portavo.transfer.plugins.module_utils.portavoctl import (
    ONLY_ARG,
    run_transfer,
    transfer_module,
)


def main():
    module = transfer_module(dict(backup=dict(type="str"), only=ONLY_ARG))
    run_transfer(module, "restore", module.params["backup"])


if __name__ == "__main__":
    main()
