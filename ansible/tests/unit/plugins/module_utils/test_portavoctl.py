# -*- coding: utf-8 -*-
"""How the plan's changes read as diff mode's texts, and which lines of
portavoctl's standard error make a failure's message."""

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import unittest

from ansible_collections.portavo.transfer.plugins.module_utils.portavoctl import error_text, plan_diff

SERVER = "HKEY_LOCAL_MACHINE\\Software\\KELVARO\\Velastore3.5\\Server"
SHA_A = "a" * 64
SHA_B = "b" * 64


class PlanDiffTest(unittest.TestCase):
    CASES = [
        (
            "a value changed in type and data",
            dict(kind="registry", key=SERVER, value="Port", action="changed",
                 typeBefore="REG_SZ", dataBefore="389", typeAfter="REG_DWORD", dataAfter=636),
            [SERVER + '\\Port = REG_SZ "389"'],
            [SERVER + "\\Port = REG_DWORD 636"],
        ),
        (
            "a value added, a list of strings",
            dict(kind="registry", key=SERVER, value="Partners", action="added",
                 typeAfter="REG_MULTI_SZ", dataAfter=["ldap1", "ldap2"]),
            [],
            [SERVER + '\\Partners = REG_MULTI_SZ ["ldap1", "ldap2"]'],
        ),
        (
            "a value removed",
            dict(kind="registry", key=SERVER, value="Old", action="removed", typeBefore="REG_SZ", dataBefore="x"),
            [SERVER + '\\Old = REG_SZ "x"'],
            [],
        ),
        ("a key added", dict(kind="registryKey", key=SERVER + "\\New", action="added"), [], ["[%s\\New]" % SERVER]),
        ("a key removed", dict(kind="registryKey", key=SERVER + "\\Gone", action="removed"), ["[%s\\Gone]" % SERVER], []),
        (
            "a configuration file changed, two hunks",
            dict(kind="file", path="config/A.xml", action="changed", sizeBefore=30, sha256Before=SHA_A,
                 sizeAfter=31, sha256After=SHA_B,
                 diff="--- a/config/A.xml\n+++ b/config/A.xml\n@@ -1,2 +1,2 @@\n kept\n-old\n+new\n@@ -9 +9 @@\n-x\n+y\n"),
            ["== config/A.xml  30 bytes  sha256 " + SHA_A, "@@ -1,2 +1,2 @@", "kept", "old", "@@ -9 +9 @@", "x"],
            ["== config/A.xml  31 bytes  sha256 " + SHA_B, "@@ -1,2 +1,2 @@", "kept", "new", "@@ -9 +9 @@", "y"],
        ),
        (
            "a configuration file added",
            dict(kind="file", path="config/B.xml", action="added", sizeAfter=4, sha256After=SHA_B,
                 diff="--- /dev/null\n+++ b/config/B.xml\n@@ -0,0 +1 @@\n+<B/>\n"),
            [],
            ["== config/B.xml  4 bytes  sha256 " + SHA_B, "@@ -0,0 +1 @@", "<B/>"],
        ),
        (
            "a file that is not text",
            dict(kind="file", path="config/C.bin", action="changed", sizeBefore=5, sha256Before=SHA_A,
                 sizeAfter=6, sha256After=SHA_B, diffOmitted="binary"),
            ["config/C.bin  5 bytes  sha256 %s (binary, not shown)" % SHA_A],
            ["config/C.bin  6 bytes  sha256 %s (binary, not shown)" % SHA_B],
        ),
        (
            "a database removed by a restore",
            dict(kind="database", path="databases/extra.db", action="removed", sizeBefore=8192, sha256Before=SHA_A),
            ["databases/extra.db  8192 bytes  sha256 " + SHA_A],
            [],
        ),
    ]

    def test_each_kind_of_change(self):
        for name, change, before, after in self.CASES:
            with self.subTest(name):
                diff = plan_diff(dict(mode="import", changes=[change]), "/opt/velastore")
                self.assertEqual(diff["before"].splitlines(), before)
                self.assertEqual(diff["after"].splitlines(), after)

    def test_headers_name_the_installation_and_the_mode(self):
        diff = plan_diff(dict(mode="restore", changes=[]), "/opt/velastore")
        self.assertEqual(diff["before_header"], "/opt/velastore (now)")
        self.assertEqual(diff["after_header"], "/opt/velastore (after the restore)")
        self.assertEqual((diff["before"], diff["after"]), ("", ""))


class ErrorTextTest(unittest.TestCase):
    def test_progress_lines_are_left_out(self):
        stderr = (
            "portavoctl: unpacking the archive (0.0 MB)\n"
            "portavoctl: writing the backup (48.8 MB)\n"
            "portavoctl: checking the archive\n"
            "portavoctl: import of /srv/site1.zip refused:\n"
            "  The passphrase does not open this archive.\n"
        )
        self.assertEqual(
            error_text(stderr),
            "portavoctl: import of /srv/site1.zip refused:\n  The passphrase does not open this archive.",
        )

    def test_a_one_line_error_stays(self):
        for line in (
            "portavoctl: PortavoConfig is not registered: run `portavo -RegServerPerUser`",
            "portavoctl: --encrypt needs a passphrase: give --passphrase-file",
        ):
            with self.subTest(line):
                self.assertEqual(error_text(line + "\n"), line)


if __name__ == "__main__":
    unittest.main()
