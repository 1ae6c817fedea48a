#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: portavo_import
short_description: Import a Portavo transfer archive into a Velastore installation
description:
  - Runs C(portavoctl import) on the managed host. The plan
    (C(portavoctl import --dry-run --json)) comes first; only when it has a
    change is the archive imported, which writes a backup, stops the
    directory server, applies the archive and starts the server again.
  - An installation that already holds what the archive holds is left
    alone, so a second run of the same play changes nothing and does not
    stop the server.
  - The archive is checked whole before anything changes; a damaged archive
    or a wrong passphrase fails the task with portavoctl's own message.
version_added: 1.0.0
extends_documentation_fragment:
  - portavo.transfer.portavoctl
  - portavo.transfer.portavoctl.passphrase
  - portavo.transfer.portavoctl.only
  - portavo.transfer.portavoctl.plan
options:
  src:
    description:
      - The transfer archive, on the managed host. An absolute path.
    type: path
    required: true
notes:
  - The plan and the import are two runs of portavoctl; when the plan says
    something would change but the installation meanwhile holds the
    archive's state, portavoctl's import does nothing and C(changed) is false.
seealso:
  - module: portavo.transfer.portavo_export
  - module: portavo.transfer.portavo_restore
author:
  - The Portavo developers
"""

EXAMPLES = r"""
- name: Import the site's archive, only where it changes something
  portavo.transfer.portavo_import:
    src: /srv/portavo/site1.zip
    install_dir: /opt/velastore
    passphrase: "{{ vault_site1_passphrase }}"

- name: Set up a server like another, leaving its databases alone
  portavo.transfer.portavo_import:
    src: /srv/portavo/site1.zip
    install_dir: /opt/velastore
    only: [config, registry]
"""

RETURN = r"""
changes:
  description:
    - The plan's changes, as C(portavoctl import --dry-run --json) names
      them (kind, path or key and value, action, sizes, SHA-256, types and
      data; with diff mode also each configuration file's diff).
  returned: success
  type: list
  elements: dict
counts:
  description: How many files, registry values and registry keys change.
  returned: success
  type: dict
  sample: {"files": 1, "registryValues": 1, "registryKeys": 0}
groups:
  description: The groups of the archive that were compared and taken.
  returned: success
  type: list
  elements: str
server:
  description: How the server runs, and whether the import stops it.
  returned: success
  type: dict
  sample: {"runs": "service", "wouldBeStopped": true}
source:
  description: The archive, as portavoctl names it.
  returned: success
  type: str
backup:
  description: The backup the import wrote (null when nothing was imported).
  returned: success
  type: str
  sample: /opt/velastore/backup/VelastoreBackup_20270104010049.zip
"""

from ansible_collections.portavo.transfer.plugins.module_utils.portavoctl import (
    ONLY_ARG,
    run_transfer,
    transfer_module,
)


def main():
    module = transfer_module(dict(src=dict(type="path", required=True), only=ONLY_ARG))
    run_transfer(module, "import", module.params["src"])


if __name__ == "__main__":
    main()
