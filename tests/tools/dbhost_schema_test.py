#!/usr/bin/env python3
"""dbhost on the example configuration where data was at stake: the schema steps of the example
inventory (fresh, from revision 1, from revision 2, with its revision record lost, two processes
at once) and exec's statements and transactions. Standard library only.

    python3 tests/tools/dbhost_schema_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest

import dbhost_test
from dbhost_test import Host

# The inventory schema as its revision-1 descriptor wrote it for SQLite, with a little data.
REVISION_1 = """
CREATE TABLE `category`(`id` integer primary key autoincrement,`name` varchar(64) not null unique);
CREATE TABLE `item`(`id` integer primary key autoincrement,`category_id` integer not null references category(id) on delete cascade,`name` varchar(128) not null);
CREATE INDEX `idx_item_name` ON `item`(`name` ASC);
CREATE TABLE `_schema_revision`(name TEXT PRIMARY KEY NOT NULL, revision INTEGER NOT NULL);
INSERT INTO _schema_revision VALUES('inventory', 1);
INSERT INTO category(name) VALUES('tools');
INSERT INTO item(category_id, name) VALUES(1, 'hammer');
"""


def schema_of(path):
    """Tables with columns, foreign keys and indexes (with their directions): what two databases
    of one schema share, however each got there."""
    con = sqlite3.connect(path)
    try:
        out = []
        tables = [r[0] for r in con.execute(
            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        for t in tables:
            out.append(("table", t))
            out.extend(con.execute("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", (t,)))
            out.extend(con.execute("SELECT \"table\", \"from\", \"to\", on_update, on_delete FROM "
                                   "pragma_foreign_key_list(?) ORDER BY id, seq", (t,)))
            for name, unique in con.execute("SELECT name, \"unique\" FROM pragma_index_list(?) ORDER BY name", (t,)):
                out.append(("index", name, unique))
                out.extend(con.execute("SELECT name, \"desc\" FROM pragma_index_xinfo(?) WHERE key=1 ORDER BY seqno",
                                       (name,)))
        return out
    finally:
        con.close()


def revision(path):
    con = sqlite3.connect(path)
    try:
        row = con.execute("SELECT revision FROM _schema_revision WHERE name='inventory'").fetchone()
        return row[0] if row else 0
    except sqlite3.Error:
        return 0
    finally:
        con.close()


class Schema_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.db = os.path.join(self.host.component_dir, "data", "inventory.db")

    def tearDown(self):
        self.host.close()

    def fresh_schema(self):
        other = Host()
        try:
            other.ok(self, "databases")
            path = os.path.join(other.component_dir, "data", "inventory.db")
            self.assertEqual(revision(path), 3)
            return schema_of(path)
        finally:
            other.close()

    def make_revision_1(self):
        os.makedirs(os.path.dirname(self.db), exist_ok=True)
        con = sqlite3.connect(self.db)
        con.executescript(REVISION_1)
        con.close()

    def test_every_update_path_ends_at_the_fresh_schema(self):
        """Revisions 1 and 2 go through dbhost's first connect to revision 3 and end with exactly
        the tables, columns and indexes of a database created at revision 3, the audit table that
        the example configuration maps included."""
        fresh = self.fresh_schema()
        self.assertIn(("table", "audit_log"), fresh)
        for start in (1, 2):
            with self.subTest(start=start):
                self.host.close()
                self.host = Host()
                self.db = os.path.join(self.host.component_dir, "data", "inventory.db")
                self.make_revision_1()
                if start == 2:
                    # Revision 2 as the example's own step makes it.
                    with open(os.path.join(dbhost_test.EXAMPLES, "schema_updates", "r1_to_r2", "sqlite.sql")) as f:
                        step = f.read()
                    con = sqlite3.connect(self.db)
                    con.executescript(step + "UPDATE _schema_revision SET revision = 2;")
                    con.close()
                out = self.host.ok(self, "databases")
                self.assertIn("revision 3 (stored: 3)", out)
                self.assertEqual(revision(self.db), 3)
                self.assertEqual(schema_of(self.db), fresh)
                rows = self.host.ok(self, "query", "inventory", "SELECT name FROM item")
                self.assertIn("hammer", rows)

    def test_a_lost_revision_record_never_empties_the_database(self):
        """A read-only `databases` on a database whose revision row is gone used to run the create
        script, fail on the first table and then drop every table of the schema."""
        self.host.ok(self, "databases")
        self.host.fill(self)
        con = sqlite3.connect(self.db)
        con.execute("DELETE FROM _schema_revision")
        con.commit()
        con.close()
        before = schema_of(self.db)
        rc, out, err = self.host.run("databases")
        self.assertIn("already holds its table 'category'", err)
        self.assertEqual(schema_of(self.db), before)
        con = sqlite3.connect(self.db)
        self.assertEqual(con.execute("SELECT count(*) FROM item").fetchone()[0], 5)
        con.close()

    def test_two_processes_opening_a_new_database_at_once(self):
        """`dbhost databases & dbhost databases` on a new database: every round ends with the whole
        schema and its revision, and both processes succeed."""
        fresh = self.fresh_schema()
        for round_ in range(6):
            with self.subTest(round=round_):
                host = Host()
                try:
                    cmd = [dbhost_test.DBHOST] + host.records + ["databases"]
                    procs = [subprocess.Popen(cmd, env=host.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                             for _ in range(2)]
                    for p in procs:
                        out, err = p.communicate(timeout=120)
                        self.assertEqual(p.returncode, 0, err.decode())
                        self.assertEqual(err.decode(), "")
                    path = os.path.join(host.component_dir, "data", "inventory.db")
                    self.assertEqual(revision(path), 3)
                    self.assertEqual(schema_of(path), fresh)
                finally:
                    host.close()


class Exec_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.host.ok(self, "databases")

    def tearDown(self):
        self.host.close()

    def names(self):
        out = self.host.ok(self, "query", "inventory", "SELECT name FROM category ORDER BY id", "--mode", "first_col")
        return json.loads(out)

    def test_statements_and_transactions(self):
        cases = [
            # (arguments, exit status, message, names in category afterwards)
            (["BEGIN; INSERT INTO category(name) VALUES ('a')"], 1,
             "left a transaction open (BEGIN without COMMIT); it was rolled back", []),
            (["INSERT INTO category(name) VALUES ('b'); INSERT INTO category(name) VALUES ('c'); "
              "INSERT INTO nowhere VALUES (1); INSERT INTO category(name) VALUES ('d')"], 1,
             "failed at statement 3 (INSERT INTO nowhere VALUES (1);): no such table: nowhere; "
             "2 statements before it were applied", ["b", "c"]),
            (["--atomic", "INSERT INTO category(name) VALUES ('e'); INSERT INTO nowhere VALUES (1)"], 1,
             "failed at statement 2 (INSERT INTO nowhere VALUES (1)): no such table: nowhere; nothing was applied",
             ["b", "c"]),
            (["BEGIN; INSERT INTO category(name) VALUES ('f'); INSERT INTO nowhere VALUES (1)"], 1,
             "failed at statement 3", ["b", "c"]),
            (["--atomic", "INSERT INTO category(name) VALUES ('g'); INSERT INTO category(name) VALUES ('h')"], 0,
             "", ["b", "c", "g", "h"]),
            (["BEGIN; INSERT INTO category(name) VALUES ('i'); COMMIT"], 0, "", ["b", "c", "g", "h", "i"]),
        ]
        for args, status, message, names in cases:
            with self.subTest(args=args):
                rc, out, err = self.host.run("exec", "inventory", *args)
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
                if status == 0:
                    self.assertEqual(err, "")
                self.assertEqual(self.names(), names)


    def test_exec_waits_out_another_process_write_lock(self):
        """Without a connect timeout in its configuration (a record's is then 0), exec still waits
        for a write lock another process holds for a moment instead of failing at once with
        "database is locked"."""
        conf = os.path.join(self.host.component_dir, "conf", "database-conf.d", "sqlite.conf")
        with open(conf) as f:
            settings = json.load(f)
        settings.pop("connect-timeout", None)
        with open(conf, "w") as f:
            json.dump(settings, f)
        db = os.path.join(self.host.component_dir, "data", "inventory.db")
        holder = sqlite3.connect(db, isolation_level=None)
        try:
            holder.execute("BEGIN IMMEDIATE")
            holder.execute("INSERT INTO category(name) VALUES ('held')")
            cmd = [dbhost_test.DBHOST] + self.host.records + [
                "exec", "inventory", "INSERT INTO category(name) VALUES ('after')"]
            proc = subprocess.Popen(cmd, env=self.host.env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            time.sleep(1)  # the other process's work, while exec starts and meets the lock
            holder.execute("COMMIT")
        finally:
            holder.close()
        out, err = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 0, err.decode())
        self.assertEqual(err.decode(), "")
        self.assertEqual(self.names(), ["held", "after"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    parser.add_argument("--examples", required=True)
    args, rest = parser.parse_known_args()
    dbhost_test.DBHOST = os.path.abspath(args.dbhost)
    dbhost_test.EXAMPLES = os.path.abspath(args.examples)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
