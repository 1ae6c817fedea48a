# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function

__metaclass__ = type


class ModuleDocFragment(object):
    # The options every module of portavo.transfer takes.
    DOCUMENTATION = r"""
options:
  install_dir:
    description:
      - The installation folder of the directory server (the folder that holds
        C(VelaServer.exe)), on the managed host. An absolute path.
    type: path
    required: true
  sysroot:
    description:
      - The Portavo system root portavoctl works in (C(PORTAVO_SYSROOT)); only
        needed where one machine holds several installations, each with a
        system root of its own.
      - When not given, portavoctl's default (or the C(PORTAVO_SYSROOT) of the
        task's environment) is used.
    type: path
  portavoctl:
    description:
      - The portavoctl program, a name looked up in C(PATH) or a path.
    type: path
    default: portavoctl
requirements:
  - portavoctl on the managed host, with the automation server registered
    there (C(portavo -RegServer) or C(portavo -RegServerPerUser)).
"""

    # The options of a module that reads or writes an encrypted archive.
    PASSPHRASE = r"""
options:
  passphrase:
    description:
      - The passphrase of an encrypted archive. It reaches portavoctl through
        its environment, never its command line, and is kept out of the
        task's logged arguments and its results.
      - Mutually exclusive with I(passphrase_file).
    type: str
  passphrase_file:
    description:
      - A file on the managed host whose first line is the passphrase.
      - Mutually exclusive with I(passphrase).
    type: path
"""

    # The choice of groups of an import or restore.
    ONLY = r"""
options:
  only:
    description:
      - Take only these groups of the archive; the others stay exactly as they
        are. The archive is still checked whole and the backup holds all.
      - When not given, all three.
    type: list
    elements: str
    choices: [config, registry, databases]
"""

    # Check and diff mode of a module that applies an archive or a backup:
    # both come from portavoctl's plan of it.
    PLAN = r"""
attributes:
  check_mode:
    support: full
    description: Reports C(changed) from the plan and changes nothing.
  diff_mode:
    support: full
    description:
      - C(before) and C(after) hold the registry values that change, the
        changed configuration files as the plan's diff shows them, and a
        line with the size and SHA-256 of each database that changes.
"""
