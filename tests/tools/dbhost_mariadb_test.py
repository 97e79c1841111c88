#!/usr/bin/env python3
"""Runs the built dbhost against the MariaDB test server with the example MariaDB configuration.

scripts/test starts the server and names it in TESSARK_TEST_MARIADB_*; without those the tests
are skipped with a message. Standard library only.

    python3 tests/tools/dbhost_mariadb_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import csv
import decimal
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

DBHOST = None
EXAMPLES = None
SERVER = {name: os.environ.get("TESSARK_TEST_MARIADB_" + name, "") for name in ("HOST", "PORT", "USER", "PASSWORD")}
MISSING = [name for name, value in SERVER.items() if not value]

ROWS = [
    [1, "hammer", "T-1"],
    [2, "saw, large", "T-2"],
    [3, "white\nmatte", "=P-1"],
    [4, "\u00fcn\u00efcode \u2013 \u6f22\u5b57 \U0001f600", None],
    [5, "quote \"q\" and 'a' \\ <&>", "-5"],
]
FILL_SQL = """
INSERT INTO category(id, name, description) VALUES (1, 'tools', 'Hand tools'), (2, 'paint', 'Paint & "finish"');
INSERT INTO item(id, category_id, name, sku) VALUES
  (1, 1, 'hammer', 'T-1'),
  (2, 1, 'saw, large', 'T-2'),
  (3, 2, CONCAT('white', CHAR(10), 'matte'), '=P-1'),
  (4, 2, '\u00fcn\u00efcode \u2013 \u6f22\u5b57 \U0001f600', NULL),
  (5, 2, 'quote "q" and ''a'' \\\\ <&>', '-5');
"""


@unittest.skipIf(MISSING, "no MariaDB test server (%s not set; scripts/test starts one)" % ", ".join(
    "TESSARK_TEST_MARIADB_" + m for m in MISSING))
class Dbhost_MariaDB_Test(unittest.TestCase):
    """The example configuration, pointed at the test server, with database names it grants."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dbhost-mariadb-test-")
        self.appdata = os.path.join(self.root, "appdata")
        conf = os.path.join(self.appdata, "korvane", "tessark", "dbhost", "conf")
        example = os.path.join(EXAMPLES, "dbhost", "mariadb")
        os.makedirs(os.path.join(conf, "database-conf.d"))
        shutil.copytree(os.path.join(EXAMPLES, "schema_updates"), os.path.join(conf, "schema_updates"))
        confd = os.path.join(conf, "database-conf.d")
        shutil.copy(os.path.join(example, "conf", "database-conf.d", "connector.conf"), confd)
        with open(os.path.join(example, "conf", "database-conf.d", "mariadb.conf")) as f:
            shared = json.load(f)
        shared.update({"host": SERVER["HOST"], "port": int(SERVER["PORT"])})
        with open(os.path.join(confd, "mariadb.conf"), "w") as f:
            json.dump(shared, f)
        self.suffix = str(os.getpid())
        self.inventory = "tessark_inventory_" + self.suffix
        self.reporting = "tessark_reporting_" + self.suffix
        with open(os.path.join(example, "databases.json")) as f:
            records = json.load(f)
        for record in records:
            record["name"] = "tessark_%s_%s" % (record["name"], self.suffix)
        self.databases = os.path.join(self.root, "databases.json")
        with open(self.databases, "w") as f:
            json.dump(records, f)
        form = self.run_dbhost("password", records=False, stdin=SERVER["PASSWORD"].encode())[1].strip()
        for name in (self.inventory, self.reporting):
            with open(os.path.join(confd, "mariadb-%s.conf" % name), "w") as f:
                json.dump({"user": SERVER["USER"], "password": form}, f)
        self.records = ["-c", os.path.join(example, "connectors.json"),
                        "-m", os.path.join(EXAMPLES, "dbhost", "metadatas.json"), "-d", self.databases]

    def tearDown(self):
        for name in (self.inventory, self.reporting):
            self.run_dbhost("exec", name, "DROP DATABASE IF EXISTS `%s`" % name)
        shutil.rmtree(self.root, ignore_errors=True)

    def run_dbhost(self, *args, records=True, stdin=None):
        env = dict(os.environ, APPDATA=self.appdata, COMPONENT="dbhost")
        env.pop("LD_LIBRARY_PATH", None)
        cmd = [DBHOST] + (self.records if records else []) + list(args)
        proc = subprocess.run(cmd, input=stdin, capture_output=True, env=env, timeout=300)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    def ok(self, *args, **kw):
        rc, out, err = self.run_dbhost(*args, **kw)
        self.assertEqual(rc, 0, "dbhost %s failed:\n%s" % (" ".join(args), err))
        return out

    def items(self):
        return json.loads(self.ok("query", self.inventory, "SELECT id, name, sku FROM item ORDER BY id"))

    def test_databases_query_exec_backup_and_restore(self):
        listed = {d["name"]: d for d in json.loads(self.ok("databases", "--format", "json"))}
        inv = listed[self.inventory]
        self.assertEqual(inv["type"], "mysql")
        self.assertEqual(inv["schema"], {"name": "inventory", "revision": 3, "stored_revision": 3})
        self.assertIsNone(listed[self.reporting]["schema"])

        self.ok("exec", self.inventory, FILL_SQL)
        self.assertEqual(self.items(), ROWS)
        self.assertEqual(json.loads(self.ok("query", self.inventory, "SELECT name FROM item WHERE sku = :s",
                                            "--bind", "s=-5", "--mode", "first_val")), ROWS[4][1])
        got = list(csv.reader(io.StringIO(self.ok("query", self.inventory, "SELECT id, name FROM item ORDER BY id",
                                                  "--format", "csv").lstrip("\ufeff"))))
        self.assertEqual([row for row in got if row], [[str(r[0]), r[1]] for r in ROWS])

        backup = os.path.join(self.root, "backup")
        out = self.ok("backup", "--to", backup)
        self.assertIn(self.inventory, out)
        # Two databases on one server: each has a dump of its own.
        for name in (self.inventory, self.reporting):
            self.assertTrue(os.path.isfile(os.path.join(backup, "dbs", name + ".sql")), name)
        self.ok("exec", self.inventory, "DELETE FROM item; INSERT INTO category(id, name) VALUES (9, 'later')")
        self.ok("restore", "--from", backup)
        self.assertEqual(self.items(), ROWS)
        self.assertEqual(json.loads(self.ok("query", self.inventory, "SELECT count(*) FROM category",
                                            "--mode", "first_val")), 2)

    def test_numbers_keep_their_digits_and_their_type_in_every_format(self):
        # DECIMAL exactly (a JSON number token of any length, never a formula-guarded text in
        # CSV), FLOAT in its shortest form, every BIGINT UNSIGNED a JSON number.
        d65 = "-" + "9" * 35 + "." + "9" * 29 + "5"
        self.ok("exec", self.reporting, "CREATE TABLE n(id INT PRIMARY KEY, d DECIMAL(65,30), f FLOAT, u BIGINT UNSIGNED);"
                "INSERT INTO n VALUES (1, -0.5, 0.1, 18446744073709551615), (2, %s, -2.5e-7, 7)" % d65)
        sql = "SELECT d, f, u FROM n ORDER BY id"
        half = "-0.5" + "0" * 29
        texts = [[half, "0.1", "18446744073709551615"], [d65, "-2.5e-07", "7"]]

        out = self.ok("query", self.reporting, sql, "--indent", "0")
        self.assertEqual(out, "[[%s,0.1,18446744073709551615],[%s,-2.5e-07,7]]\n" % (half, d65))
        rows = json.loads(out, parse_float=decimal.Decimal)
        self.assertEqual(rows, [[decimal.Decimal(half), decimal.Decimal("0.1"), 18446744073709551615],
                                [decimal.Decimal(d65), decimal.Decimal("-2.5e-07"), 7]])
        self.assertEqual([type(r[2]) for r in rows], [int, int])

        csv_rows = [r for r in csv.reader(io.StringIO(self.ok("query", self.reporting, sql, "--format", "csv")
                                                      .lstrip("\ufeff"), newline=""), strict=True) if r]
        self.assertEqual(csv_rows, texts)
        plain = self.ok("query", self.reporting, sql, "--format", "csv", "--csv-plain")
        self.assertEqual(plain, "".join(",".join(r) + "\n" for r in texts))

        root = ET.fromstring(self.ok("query", self.reporting, sql, "--format", "xml"))
        self.assertEqual([["".join(cell.itertext()) for cell in row] for row in root], texts)

        uof = ET.fromstring(self.ok("query", self.reporting, sql, "--format", "uof"))
        sheet = "http://schemas.uof.org/cn/2003/uof-spreadsheet"
        wordproc = "http://schemas.uof.org/cn/2003/uof-wordproc"
        got = [["".join("".join(run.itertext()) for run in cell.iter("{%s}\u6587\u672c\u4e32" % wordproc))
                for cell in row.iter("{%s}\u5355\u5143\u683c" % sheet)]
               for row in uof.iter("{%s}\u884c" % sheet)]
        self.assertEqual(got, texts)

        table = self.ok("query", self.reporting, sql, "--format", "table")
        for text in (half, d65, "0.1", "18446744073709551615"):
            self.assertIn(text, table)

    def test_refused_login_and_bad_statement_fail_with_one_clear_message(self):
        rc, _, err = self.run_dbhost("exec", self.inventory, "INSERT INTO nowhere VALUES (1)")
        self.assertEqual(rc, 1, err)
        self.assertIn("nowhere", err)
        confd = os.path.join(self.appdata, "korvane", "tessark", "dbhost", "conf", "database-conf.d")
        wrong = self.run_dbhost("password", records=False, stdin=b"not-the-password")[1].strip()
        with open(os.path.join(confd, "mariadb-%s.conf" % self.inventory), "w") as f:
            json.dump({"user": SERVER["USER"], "password": wrong}, f)
        rc, _, err = self.run_dbhost("query", self.inventory, "SELECT 1")
        self.assertEqual(rc, 1, err)
        self.assertIn("Access denied", err)
        self.assertNotIn("not-the-password", err)


def main():
    global DBHOST, EXAMPLES
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    parser.add_argument("--examples", required=True)
    args, rest = parser.parse_known_args()
    DBHOST = os.path.abspath(args.dbhost)
    EXAMPLES = os.path.abspath(args.examples)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
