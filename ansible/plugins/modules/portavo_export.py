#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
module: portavo_export
short_description: Export the configuration of a Velastore installation into an archive
description:
  - Runs C(portavoctl export) on the managed host. The installation's
    configuration files, registry branches and databases go into one ZIP
    archive, which replaces I(dest) only once it is complete.
version_added: 1.0.0
extends_documentation_fragment:
  - portavo.transfer.portavoctl
  - portavo.transfer.portavoctl.passphrase
options:
  dest:
    description:
      - The archive to write, on the managed host. An absolute path; its
        folder must exist.
    type: path
    required: true
  encrypt:
    description:
      - Encrypt every entry with AES-256 (WinZip AE-2) under the passphrase
        (I(passphrase) or I(passphrase_file), which is then required).
    type: bool
    default: false
  force:
    description:
      - When false, an existing I(dest) is left alone and C(changed) is false
        (as for M(ansible.builtin.get_url)); when true, a new archive is
        exported every run and replaces it.
    type: bool
    default: false
attributes:
  check_mode:
    support: full
    description: Reports whether an archive would be written, and writes none.
  diff_mode:
    support: none
seealso:
  - module: portavo.transfer.portavo_import
author:
  - The Portavo developers
"""

EXAMPLES = r"""
- name: Export the site's configuration once
  portavo.transfer.portavo_export:
    install_dir: /opt/velastore
    dest: /srv/portavo/site1.zip

- name: Export it afresh, encrypted
  portavo.transfer.portavo_export:
    install_dir: /opt/velastore
    dest: /srv/portavo/site1.zip
    encrypt: true
    passphrase_file: /root/.site1-pass
    force: true
"""

RETURN = r"""
path:
  description: The archive.
  returned: success
  type: str
  sample: /srv/portavo/site1.zip
size:
  description: The archive's size in bytes (not returned in check mode when no archive is there).
  returned: success
  type: int
sha256:
  description: The SHA-256 of the archive, in hex (not returned in check mode when no archive is there).
  returned: success
  type: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.portavo.transfer.plugins.module_utils.portavoctl import (
    COMMON_ARGS,
    PASSPHRASE_ARGS,
    PASSPHRASE_EXCLUSIVE,
    Portavoctl,
)


def main():
    options = dict(
        dest=dict(type="path", required=True),
        encrypt=dict(type="bool", default=False),
        force=dict(type="bool", default=False),
    )
    options.update(COMMON_ARGS)
    options.update(PASSPHRASE_ARGS)
    module = AnsibleModule(
        argument_spec=options,
        mutually_exclusive=PASSPHRASE_EXCLUSIVE,
        required_if=[("encrypt", True, ("passphrase", "passphrase_file"), True)],
        supports_check_mode=True,
    )
    dest = module.params["dest"]
    # A folder in dest's place goes to portavoctl, which refuses it.
    changed = module.params["force"] or not os.path.isfile(dest)
    if changed and not module.check_mode:
        ctl = Portavoctl(module)
        args = ["export", dest] + (["--encrypt"] if module.params["encrypt"] else [])
        rc, stdout, stderr = ctl.run(args + ctl.passphrase_args)
        if rc != 0:
            ctl.fail("export", rc, stdout, stderr)
    result = dict(changed=changed, path=dest)
    if os.path.isfile(dest):
        result.update(size=os.path.getsize(dest), sha256=module.sha256(dest))
    module.exit_json(**result)


if __name__ == "__main__":
    main()
