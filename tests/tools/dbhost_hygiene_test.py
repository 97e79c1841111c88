#!/usr/bin/env python3
"""What dbhost loads, what it writes and how it fails, tried as a careless or hostile local user.

Runs the built dbhost (and an installed copy of the build, moved away from it) in throw-away
configuration directories. Standard library only.

    python3 tests/tools/dbhost_hygiene_test.py --dbhost build/bin/dbhost --examples examples \
        --build build
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbhost_test  # noqa: E402  (the Host helper and the example configuration)

BUILD = None


class Hygiene_Test(unittest.TestCase):
    def setUp(self):
        self.host = dbhost_test.Host()

    def tearDown(self):
        self.host.close()

    def run_raw(self, *args, records=True, stdin=None, stdout=subprocess.PIPE, dbhost=None, env=None):
        cmd = [dbhost or dbhost_test.DBHOST] + (self.host.records if records else []) + list(args)
        proc = subprocess.run(cmd, input=stdin, stdout=stdout, stderr=subprocess.PIPE,
                              env=env or self.host.env(), cwd=self.host.root, timeout=120)
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")

    def conf(self, name, text):
        path = os.path.join(self.host.component_dir, "conf", "database-conf.d", name)
        with open(path, "w") as f:
            f.write(text)
        return path

    # --- what is loaded ---------------------------------------------------------------------

    def test_an_installed_tree_loads_nothing_from_the_build_tree(self):
        build = os.path.realpath(BUILD)
        prefix = os.path.join(self.host.root, "installed")
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True, capture_output=True)
        moved = os.path.join(self.host.root, "moved")
        os.rename(prefix, moved)
        env = self.host.env()
        env["LD_DEBUG"] = "libs"
        rc, out, err = self.run_raw("databases", "--format", "json", dbhost=os.path.join(moved, "bin", "dbhost"), env=env)
        self.assertEqual(rc, 0, err[-3000:])
        self.assertEqual(sorted(d["name"] for d in json.loads(out)), ["inventory", "scratch"])
        # Every library the loader looked for or found, and every path it searched.
        self.assertIn(moved, err, "the loader's trace is there")
        self.assertNotIn(build, err)
        self.assertIn(os.path.join(moved, "lib", "libdatabase_sqlite.so"), err)

    # --- output that is valid and complete --------------------------------------------------

    def test_json_is_valid_for_blobs_and_text_that_is_not_utf8(self):
        # A column name that is not UTF-8 either: the statement goes over as bytes.
        sql = (b"SELECT x'ff00fe' AS b, CAST(x'41ff42' AS TEXT) AS t, x'' AS e, "
               b"CAST(x'c3a9' AS TEXT) AS ok, 'x' AS \"k\xff\"")
        # Blobs in the printers' binary form; each stray byte of text becomes U+FFFD.
        row = ["x'ff00fe'", "A\ufffdB", "x''", "\u00e9", "x"]
        names = ["b", "t", "e", "ok", "k\ufffd"]
        orm = dict(zip(names, row))
        expected = {
            "names": names, "first_row": row, "first_col": ["x'ff00fe'"], "first_val": "x'ff00fe'",
            "orm_first_row": orm, "rows": [row], "orm_rows": [orm], "total": 1,
            "header": {"names": names, "total": 1}, "rb_std": {"names": names, "rows": [row], "total": 1},
            "rb_orm": {"rows": [orm], "total": 1}, "rb_orm_total": {"total": 1}, "rb_orm_rows": {"rows": [orm]},
        }
        for mode, value in expected.items():
            for indent in ("0", "2"):
                with self.subTest(mode=mode, indent=indent):
                    rc, out, err = self.run_raw("query", "inventory", sql, "--mode", mode, "--indent", indent)
                    self.assertEqual(rc, 0, err)
                    # Strict: the bytes must be UTF-8 and the text JSON.
                    self.assertEqual(json.loads(out.decode("utf-8", "strict")), value)

    def test_lost_output_is_a_failure(self):
        self.host.ok(self, "databases")  # makes the local key file
        cases = [
            (["password", "--key-file", self.host.key_file], False, b"secret\n"),
            (["databases"], True, None),
            (["query", "inventory", "SELECT 1"], True, None),
            (["--help"], False, None),
        ]
        for args, records, stdin in cases:
            with self.subTest(args=args), open("/dev/full", "wb") as full:
                rc, _, err = self.run_raw(*args, records=records, stdin=stdin, stdout=full)
                self.assertEqual(rc, 1, err)
                self.assertIn("dbhost: ", err)

    # --- configuration that is not what it should be ----------------------------------------

    def test_a_malformed_configuration_file_is_named_and_its_database_does_not_load(self):
        path = self.conf("sqlite-scratch.conf", '{\n  "path": "x.db",\n  "max-conn-number": 1,\n}\n')
        rc, out, err = self.run_raw("databases", "--format", "json")
        self.assertEqual(rc, 1, err)
        self.assertIn("Failed to parse configuration file '%s': line 4, column 1:" % path, err)
        self.assertNotIn("\n\n", err, "no empty line from the parser's own line break")
        self.assertIn("dbhost: not loaded: database 'scratch'", err)
        listed = {d["name"]: d for d in json.loads(out)}
        self.assertTrue(listed["inventory"]["loaded"])
        self.assertEqual(listed["scratch"], {"name": "scratch", "loaded": False})

    def test_a_connector_that_did_not_load_fails_the_listing(self):
        with open(self.host.records[1]) as f:
            records = json.load(f)
        records.append({"key": "mysql", "dll": "database_nosuch", "init": "_make_Nothing"})
        path = os.path.join(self.host.root, "connectors.json")
        with open(path, "w") as f:
            json.dump(records, f)
        rc, out, err = self.run_raw("-c", path, "-m", self.host.records[3], "-d", self.host.records[5], "databases",
                                    records=False)
        self.assertEqual(rc, 1, err)
        self.assertIn("Connectors not loaded: 'mysql'", out.decode())
        self.assertIn("dbhost: not loaded: connector 'mysql'", err)

    def test_a_reference_to_an_unset_variable_is_an_error(self):
        path = self.conf("sqlite-scratch.conf", '{"path": "$NOPE_NOT_SET/x.db"}')
        env = self.host.env()
        env.pop("NOPE_NOT_SET", None)
        rc, _, err = self.run_raw("databases", env=env)
        self.assertEqual(rc, 1, err)
        self.assertIn("Configuration file '%s' refers to $NOPE_NOT_SET, which is not set." % path, err)
        self.assertFalse(os.path.exists(os.path.join(self.host.root, "$NOPE_NOT_SET")))

    def test_files_that_never_end_are_refused(self):
        fifo = os.path.join(self.host.root, "fifo")
        os.mkfifo(fifo)
        cases = [
            (["-d", "/dev/zero", "databases"], False, "cannot read database records '/dev/zero': not a regular file"),
            (["-c", fifo, "databases"], False, "not a regular file"),
            (["--key-file", fifo, "databases"], True, "cannot read key file '%s': not a key file" % fifo),
        ]
        for args, records, text in cases:
            with self.subTest(args=args):
                rc, _, err = self.run_raw(*args, records=records)
                self.assertEqual(rc, 1, err)
                self.assertIn(text, err)
        self.host.run("backup", "--to", os.path.join(self.host.root, "set"))
        rc, _, err = self.run_raw("restore", "--from", os.path.join(self.host.root, "set"), "--catalog", "/dev/zero")
        self.assertEqual(rc, 1, err)
        self.assertIn("not a regular file", err)

    def test_a_key_file_others_can_read_is_refused(self):
        self.host.ok(self, "databases")  # makes the key
        os.chmod(self.host.key_file, 0o644)
        rc, _, err = self.run_raw("--key-file", self.host.key_file, "databases")
        self.assertEqual(rc, 1, err)
        self.assertIn("accessible by group or others", err)

    def test_an_in_memory_database_takes_no_part_in_backups(self):
        self.conf("sqlite-scratch.conf", '{"path": ":memory:", "backup": true}')
        rc, _, err = self.run_raw("-v", "databases")
        self.assertEqual(rc, 0, err)
        self.assertIn("Database 'scratch' is held in memory and takes no part in backups.", err)
        backup_dir = os.path.join(self.host.root, "set")
        self.host.ok(self, "backup", "--to", backup_dir)
        with open(os.path.join(backup_dir, "catalog.json")) as f:
            self.assertEqual(sorted(json.load(f)["databases"]), ["inventory"])

    def test_numeric_options_that_are_not_numbers_are_reported(self):
        records = os.path.join(self.host.root, "databases.json")
        with open(records, "w") as f:
            json.dump([{"name": "inventory", "dll": "database", "init": "_make_Database_Registrar",
                        "args": "-c sqlite -m inventory -n 4x -t 9223372036854775807 "
                                "--backup-sleep-msec 99999999999"}], f)
        _, _, err = self.run_raw("-c", self.host.records[1], "-m", self.host.records[3], "-d", records, "-v",
                                 "databases", records=False)
        self.assertIn("Database 'inventory': option -n value '4x' is not wholly a number; taken as 4.", err)
        self.assertIn("Database 'inventory': option -t value '9223372036854775807' is outside its sensible range", err)
        self.assertIn("option --backup-sleep-msec value '99999999999' is outside its sensible range", err)


def main():
    global BUILD
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--build", required=True)
    args, rest = parser.parse_known_args()
    dbhost_test.DBHOST = os.path.abspath(args.dbhost)
    dbhost_test.EXAMPLES = os.path.abspath(args.examples)
    BUILD = os.path.abspath(args.build)
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
