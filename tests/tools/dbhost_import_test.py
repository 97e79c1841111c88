#!/usr/bin/env python3
"""dbhost import and copy. Import: CSV, JSON and JSON lines into SQLite (the example's scratch
database) and, when the test server is named in TESSARK_TEST_MARIADB_*, into MariaDB; round trips
through dbhost's own export, the inputs that break readers, and a refused row deep in a large
file. Copy: the example inventory from SQLite to MariaDB and back with every row and type kept,
and copies that are refused or fail leaving the destination as it was. Standard library only.

    python3 tests/tools/dbhost_import_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import json
import os
import sqlite3
import subprocess
import sys
import time
import unittest

import dbhost_mariadb_test
import dbhost_test
from dbhost_test import Host

# Every kind of value a column holds, and the texts that look like something else.
SOURCE_SQL = """
CREATE TABLE src(id integer primary key, n integer, r real, t text, b blob);
INSERT INTO src VALUES
  (1, 0, 0.1, 'plain', x'00ff41'),
  (2, 9223372036854775807, 1e-9, 'a,b', x''),
  (3, -9223372036854775808, -2.5, 'quote "q" and ''a''', NULL),
  (4, -1, 1e300, 'line' || char(10) || 'break', x'0d0a'),
  (5, NULL, NULL, 'cr' || char(13) || char(10) || 'lf', NULL),
  (6, 42, 3.0, '', x'22'),
  (7, 7, 123456.789, NULL, NULL),
  (8, 8, 0.5, '\u00fcn\u00efcode \u2013 \u6f22\u5b57 \U0001f600', NULL),
  (9, 9, 2.0, '007', NULL),
  (10, 10, 2.25, '1.50', NULL),
  (11, 11, 2.5, 'x''41''', NULL),
  (12, 12, 2.75, '12', NULL),
  (13, 13, 3.5, '-5', NULL),
  (14, 14, 4.5, ' lead and trail ', NULL),
  (15, 15, 5.5, 'null', NULL),
  (16, 16, 6.5, '=1+2', NULL);
"""
EXPORT = "SELECT * FROM %s ORDER BY id"
# The example inventory with rows in every table: dates, texts that need quoting, nulls.
INVENTORY_SQL = dbhost_test.FILL_SQL + """
INSERT INTO stock_movement(id, item_id, quantity, moved_at) VALUES
  (1, 1, 9223372036854775807, '2024-02-29 23:59:59'), (2, 3, -9223372036854775808, '1999-12-31 00:00:00');
INSERT INTO audit_log(id, action, detail, created_at) VALUES
  (1, 'import', 'line' || char(13) || char(10) || 'two', '2024-01-01 12:00:00'), (2, 'x', NULL, '2024-01-02 00:00:00');
"""


def contents(path):
    """Every table of a SQLite file with its rows, each value with its stored type (Python's
    int, float, str, bytes or None)."""
    con = sqlite3.connect(path)
    try:
        tables = [r[0] for r in con.execute(
            "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name")]
        return {t: [tuple((type(v).__name__, v) for v in row)
                    for row in con.execute("SELECT * FROM `%s` ORDER BY 1, 2" % t)] for t in tables}
    finally:
        con.close()
TYPES = "SELECT id, typeof(n), typeof(r), typeof(t), typeof(b) FROM %s ORDER BY id"


def kill_while_writing(test, host, args, db, stdin=None):
    """Runs dbhost with `args` (and `stdin` written to it) and kills it (SIGKILL) once its open
    transaction has written a megabyte to the SQLite file `db`'s journal (or write-ahead log):
    rows reach it once they no longer fit in SQLite's page cache, so that megabyte is this run's
    own, and well before the end of the run's rows."""
    proc = subprocess.Popen([dbhost_test.DBHOST] + host.records + list(args),
                            stdin=subprocess.PIPE if stdin is not None else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=host.env())
    try:
        if stdin is not None:
            proc.stdin.write(stdin)
            proc.stdin.flush()
        deadline = time.monotonic() + 60
        while not any(os.path.exists(db + x) and os.path.getsize(db + x) > (1 << 20) for x in ("-journal", "-wal")):
            test.assertIsNone(proc.poll(), "dbhost ended before it was seen writing")
            test.assertLess(time.monotonic(), deadline, "dbhost never started writing")
            time.sleep(0.02)
    finally:
        proc.kill()
        proc.wait()


class Import_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.dir = self.host.root

    def tearDown(self):
        self.host.close()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
        return self.path(name)

    def query(self, sql, *args):
        return json.loads(self.host.ok(self, "query", "scratch", sql, *args))

    def csv_export(self, table):
        return self.host.ok(self, "query", "scratch", EXPORT % table, "--format", "csv", "--csv-plain", "--header")

    def fails(self, *args):
        rc, out, err = self.host.run(*args)
        self.assertEqual(rc, 1, err)
        self.assertEqual(len(err.strip().splitlines()), 1, err)
        return err

    # --- round trips ---------------------------------------------------------------------------

    def test_csv_and_json_round_trips_keep_every_byte_and_type(self):
        """Export, import into a table --create makes, export again: the same bytes, and each
        value stored with the type it had (64-bit extremes, reals read back exactly, blobs from
        the x'..' form, the empty text apart from null, texts that look like numbers)."""
        self.host.ok(self, "exec", "scratch", SOURCE_SQL)
        first = self.csv_export("src")
        self.write("src.csv", first)
        rc, out, err = self.host.run("import", "scratch", "from_csv", self.path("src.csv"), "--header", "--create")
        self.assertEqual(rc, 0, err)
        self.assertIn("imported 16 rows", err)
        self.assertEqual(self.csv_export("from_csv"), first)
        self.assertEqual(self.query(TYPES % "from_csv"), self.query(TYPES % "src"))

        # JSON of the orm_rows mode: an array of objects, one per row.
        columns = "SELECT id, n, r, t FROM %s ORDER BY id"
        doc = self.host.ok(self, "query", "scratch", columns % "src", "--mode", "orm_rows")
        self.write("src.json", doc)
        self.host.ok(self, "import", "scratch", "from_json", self.path("src.json"), "--create", "--quiet")
        self.assertEqual(self.host.ok(self, "query", "scratch", columns % "from_json", "--mode", "orm_rows"), doc)
        # And as JSON lines, into the table made from the CSV (appended after emptying it).
        lines = "".join(json.dumps(row) + "\n" for row in json.loads(doc))
        self.write("src.jsonl", lines)
        self.host.ok(self, "import", "scratch", "from_csv", self.path("src.jsonl"), "--replace", "--quiet")
        self.assertEqual(self.host.ok(self, "query", "scratch", columns % "from_csv", "--mode", "orm_rows"), doc)

    def test_standard_input_and_the_type_of_an_existing_table(self):
        self.host.ok(self, "exec", "scratch", "CREATE TABLE t(a integer, b text)")
        rc, out, err = self.host.run("import", "scratch", "t", "-", "--columns", "a,b", "--quiet", stdin=b"1,x\n2,y\n")
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(self.query("SELECT a, b FROM t ORDER BY a"), [[1, "x"], [2, "y"]])

    # --- the inputs of RFC 4180 and JSON --------------------------------------------------------

    def test_awkward_csv_reads_as_written(self):
        """A byte order mark, CRLF, quoted separators, doubled quotes, line breaks inside quotes,
        an empty quoted text beside an empty (null) cell, non-ASCII, a tab separator."""
        cases = [
            # (file bytes, extra options, expected rows of (a, b))
            (b"\xef\xbb\xbfa,b\r\n1,\"x,y\"\r\n2,\"say \"\"hi\"\"\"\r\n", [], [[1, "x,y"], [2, 'say "hi"']]),
            (b"a,b\n1,\"two\nlines\"\n2,\"crlf\r\ninside\"\n", [], [[1, "two\nlines"], [2, "crlf\r\ninside"]]),
            (b"a,b\n1,\"\"\n2,\n", [], [[1, ""], [2, None]]),
            ("a,b\n1,\u00e9t\u00e9 \u6f22\u5b57\n".encode(), [], [[1, "\u00e9t\u00e9 \u6f22\u5b57"]]),
            (b"a\tb\n1\tx,y\n", ["--separator", "\\t"], [[1, "x,y"]]),
            (b"a,b\n1,NA\n2,\n", ["--null", "NA"], [[1, None], [2, ""]]),
            (b"a,b\n1,x", [], [[1, "x"]]),  # no line break at the end
        ]
        for i, (data, options, rows) in enumerate(cases):
            with self.subTest(case=i):
                table = "t%d" % i
                self.host.ok(self, "exec", "scratch", "CREATE TABLE %s(a integer, b text)" % table)
                self.write("in.csv", data)
                self.host.ok(self, "import", "scratch", table, self.path("in.csv"), "--header", "--quiet", *options)
                self.assertEqual(self.query("SELECT a, b FROM %s ORDER BY a" % table), rows)

    def test_names_are_identifiers_never_sql(self):
        """Table and column names with quotes, backquotes, spaces and a colon are quoted, not run
        nor taken for a parameter."""
        table = "we`ird \"t\"; DROP TABLE x"
        self.host.ok(self, "exec", "scratch", "CREATE TABLE x(a)")
        self.write("in.csv", 'id,"a`b","c d",e:f\n1,2,3,4\n')
        self.host.ok(self, "import", "scratch", table, self.path("in.csv"), "--header", "--create", "--quiet")
        self.assertEqual(self.query("SELECT `id`, `a``b`, `c d`, `e:f` FROM `we``ird \"t\"; DROP TABLE x`"), [[1, 2, 3, 4]])
        self.assertEqual(self.query("SELECT count(*) FROM x", "--mode", "first_val"), 0)

    def test_json_rows_objects_arrays_and_lines(self):
        self.host.ok(self, "exec", "scratch", "CREATE TABLE t(a integer, b text, c real)")
        cases = [
            ('[{"a": 1, "b": "x", "c": 1.5}, {"b": "y", "a": 2}]', ["--format", "json"], [[1, "x", 1.5], [2, "y", None]]),
            ('[["a", "c"], [1, 0.25], [2, null]]', ["--format", "json", "--header"], [[1, None, 0.25], [2, None, None]]),
            ('[[1, "x", 2]]', ["--format", "json", "--columns", "a,b,c"], [[1, "x", 2.0]]),
            ('{"a": 1, "b": true}\n\n{"a": 2, "b": "\\u00e9"}\r\n', ["--format", "jsonl"], [[1, "1", None], [2, "\u00e9", None]]),
        ]
        for i, (doc, options, rows) in enumerate(cases):
            with self.subTest(case=i):
                self.write("in.json", doc)
                self.host.ok(self, "import", "scratch", "t", self.path("in.json"), "--replace", "--quiet", *options)
                self.assertEqual(self.query("SELECT a, b, c FROM t ORDER BY a"), rows)

    def test_create_guesses_or_takes_the_types(self):
        self.write("in.csv", "i,r,t,b,n,forced\n1,1.5,x,x'00',,5\n2,2,3,x'01',,6\n")
        self.host.ok(self, "import", "scratch", "g", self.path("in.csv"), "--header", "--create", "--type", "forced=text",
                     "--quiet")
        declared = self.query("SELECT name, lower(type) FROM pragma_table_info('g') ORDER BY cid")
        self.assertEqual(declared, [["i", "integer"], ["r", "real"], ["t", "text"], ["b", "blob"], ["n", "text"],
                                    ["forced", "text"]])
        self.assertEqual(self.query("SELECT typeof(forced), typeof(r) FROM g ORDER BY i"), [["text", "real"]] * 2)

    # --- refusals ------------------------------------------------------------------------------

    def test_a_bad_row_deep_in_a_large_file_leaves_nothing(self):
        """Row 50,000 of 100,000 sits on line 50,001: a wrong number of values there, or a null
        the column refuses, fails the import with that line and keeps the table as it was, even
        with --replace. --skip-bad writes the line away and imports the others."""
        self.host.ok(self, "exec", "scratch", "CREATE TABLE big(id integer primary key, v text not null);"
                                              "INSERT INTO big VALUES (-1, 'kept')")
        lines = ["id,v"] + ["%d,value %d" % (i, i) for i in range(1, 100001)]
        for bad, reason in (("50000,x,extra", "has 3 values for 2 columns"), ("50000,", "NOT NULL")):
            with self.subTest(bad=bad):
                lines[50000] = bad
                self.write("big.csv", "\n".join(lines) + "\n")
                err = self.fails("import", "scratch", "big", self.path("big.csv"), "--header", "--replace")
                self.assertIn("line 50001", err)
                self.assertIn(reason, err)
                self.assertIn("nothing was imported", err)
                self.assertEqual(self.query("SELECT id, v FROM big"), [[-1, "kept"]])
        rc, out, err = self.host.run("import", "scratch", "big", self.path("big.csv"), "--header", "--skip-bad",
                                     self.path("bad.csv"))
        self.assertEqual(rc, 0, err)
        self.assertIn("imported 99999 rows", err)
        self.assertIn("1 refused", err)
        with open(self.path("bad.csv")) as f:
            self.assertEqual(f.read(), "50000,\n")
        self.assertEqual(self.query("SELECT count(*), sum(id) FROM big", "--mode", "first_row"),
                         [100000, 100001 * 50000 - 50000 - 1])

    def test_an_import_killed_half_way_leaves_the_table_as_it_was(self):
        """dbhost killed (SIGKILL) while its transaction holds half the rows of a file read from a
        pipe: the table is as it was, and the next import finds nothing in its way."""
        self.host.ok(self, "exec", "scratch", "CREATE TABLE killed(id integer primary key, v text);"
                                              "INSERT INTO killed VALUES (-1, 'kept')")
        db = self.query("SELECT file FROM pragma_database_list WHERE name = 'main'", "--mode", "first_val")
        rows = ("id,v\n" + "".join("%d,row %d\n" % (i, i) for i in range(1, 300001))).encode()
        kill_while_writing(self, self.host, ["import", "scratch", "killed", "-", "--header", "--batch", "100"], db, rows)
        self.assertEqual(self.query("SELECT id, v FROM killed"), [[-1, "kept"]])
        self.write("small.csv", "id,v\n1,one\n")
        self.host.ok(self, "import", "scratch", "killed", self.path("small.csv"), "--header")
        self.assertEqual(self.query("SELECT id, v FROM killed ORDER BY id"), [[-1, "kept"], [1, "one"]])
        # A table --create makes goes with the transaction it was made in.
        kill_while_writing(self, self.host, ["import", "scratch", "made", "-", "--header", "--create"], db, rows)
        self.assertEqual(self.query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"), [["killed"]])

    def test_a_made_table_goes_when_the_import_fails(self):
        self.write("in.csv", "a,b\n1,2\n3\n")
        err = self.fails("import", "scratch", "made", self.path("in.csv"), "--header", "--create")
        self.assertIn("line 3: the row has 1 value for 2 columns", err)
        self.assertEqual(self.query("SELECT count(*) FROM sqlite_master WHERE name = 'made'", "--mode", "first_val"), 0)

    def test_commit_every_keeps_what_it_committed(self):
        """With --commit-every a failure keeps the batches committed before it, and says so."""
        self.host.ok(self, "exec", "scratch", "CREATE TABLE every(a integer)")
        self.write("in.csv", "a\n1\n2\n3\n4,4\n5\n")
        err = self.fails("import", "scratch", "every", self.path("in.csv"), "--header", "--batch", "2", "--commit-every")
        self.assertIn("line 5: the row has 2 values for 1 column", err)
        self.assertIn("the 2 rows committed before it stay", err)
        self.assertEqual(self.query("SELECT a FROM every ORDER BY a"), [[1], [2]])

    def test_broken_files_and_usage_errors(self):
        self.host.ok(self, "exec", "scratch", "CREATE TABLE t(a, b)")
        files = [
            ("q.csv", 'a,b\n1,"open\n', ["--header"], "quoted field is not closed"),
            ("q2.csv", 'a,b\n1,"x"y\n', ["--header"], "line 2: a character follows the closing quote"),
            ("n.jsonl", '{"a": 1}\n{"a": [1]}\n', ["--format", "jsonl"], "line 2: the row holds a nested object or array"),
            ("m.jsonl", '{"a": 1}\n{"zz": 1}\n', ["--format", "jsonl"], "line 2: the row has a member 'zz'"),
            ("s.jsonl", '{"a": 1}\n{"a": \n', ["--format", "jsonl"], "line 2: the JSON cannot be read"),
            ("o.json", '{"a": 1}', ["--format", "json"], "must be an array of rows"),
            ("none.csv", "a,b\n", ["--header"], None),
        ]
        for name, data, options, text in files:
            with self.subTest(file=name):
                self.write(name, data)
                if text is None:
                    self.host.ok(self, "import", "scratch", "t", self.path(name), "--quiet", *options)
                    continue
                self.assertIn(text, self.fails("import", "scratch", "t", self.path(name), *options))
        self.assertIn("does not exist (--create makes it)",
                      self.fails("import", "scratch", "missing", self.path("none.csv"), "--header"))
        self.assertEqual(self.query("SELECT count(*) FROM t", "--mode", "first_val"), 0)
        for args, text in (
            (["scratch", "t", "x.csv"], "csv needs --header"),
            (["scratch", "t", "x.csv", "--header", "--type", "a=integer"], "--type is for --create"),
            (["scratch", "t", "x.csv", "--header", "--create", "--type", "a=varchar(3)"], "integer, real, text or blob"),
            (["scratch", "t", "x.csv", "--header", "--replace", "--append"], "exclude each other"),
            (["scratch", "t", "x.json", "--null", "x"], "are for --format csv"),
            (["scratch", "t"], "import needs a database NAME"),
        ):
            with self.subTest(args=args):
                rc, out, err = self.host.run("import", *args)
                self.assertEqual(rc, 2, err)
                self.assertIn(text, err)


class Copy_Test(unittest.TestCase):
    """SQLite to SQLite: the kinds of values, the refusals made before anything is written, and
    a destination that refuses a row part-way."""

    def setUp(self):
        self.host = Host()
        self.data = os.path.join(self.host.component_dir, "data")

    def tearDown(self):
        self.host.close()

    def test_every_table_of_the_inventory_with_its_values_and_types(self):
        self.host.ok(self, "exec", "inventory", INVENTORY_SQL + SOURCE_SQL)
        rc, out, err = self.host.run("copy", "inventory", "scratch", "--create")
        self.assertEqual(rc, 0, err)
        self.assertIn("copied 6 tables, 28 rows", err)
        self.assertEqual(contents(os.path.join(self.data, "scratch.db")),
                         contents(os.path.join(self.data, "inventory.db")))
        # Only the tables named; --replace empties them first, other rows stay.
        self.host.ok(self, "copy", "inventory", "scratch", "--table", "item", "--table", "src", "--replace")
        self.host.ok(self, "copy", "inventory", "scratch", "--table", "category", "--quiet")
        copied = contents(os.path.join(self.data, "scratch.db"))
        self.assertEqual(len(copied["item"]), 5)
        self.assertEqual(len(copied["category"]), 4)

    def test_refused_and_failed_copies_leave_the_destination_as_it_was(self):
        self.host.ok(self, "exec", "scratch", "CREATE TABLE src(id integer, n integer, r real, t text not null, b blob);"
                                              "INSERT INTO src(id, t) VALUES (0, 'kept')")
        self.host.ok(self, "exec", "inventory", SOURCE_SQL + "CREATE TABLE price(amount decimal(10, 2))")
        before = contents(os.path.join(self.data, "scratch.db"))
        for args, text in (
            (["--create"], "column 'price.amount' has the type 'decimal(10, 2)'"),
            (["--table", "category"], "'scratch' has no table 'category' (--create makes it)"),
            (["--table", "nope"], "'inventory' has no table 'nope'"),
            # Row 7 has a null text, which the destination refuses: the table made before it goes,
            # and the rows --replace deleted come back.
            (["--table", "item", "--table", "src", "--create", "--replace"], "NOT NULL"),
        ):
            with self.subTest(args=args):
                rc, out, err = self.host.run("copy", "inventory", "scratch", *args)
                self.assertEqual(rc, 1, err)
                self.assertIn(text, err)
                self.assertIn("nothing was copied", err)
                self.assertEqual(contents(os.path.join(self.data, "scratch.db")), before)
        rc, out, err = self.host.run("copy", "inventory", "inventory")
        self.assertEqual(rc, 2, err)

    def test_a_copy_killed_half_way_leaves_the_destination_as_it_was(self):
        """dbhost killed (SIGKILL) while its transaction on the destination has emptied a table
        (--replace), or made it (--create), and written part of the source's rows into it: the
        destination holds the tables and rows it had and no other, and the next copy finds nothing
        in its way."""
        self.host.ok(self, "exec", "inventory",
                     "CREATE TABLE big(id integer primary key, v text);"
                     "INSERT INTO big WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000)"
                     " SELECT i, printf('row %d %.80d', i, i) FROM c")
        db = os.path.join(self.data, "scratch.db")
        for option, setup in (("--replace", "CREATE TABLE big(id integer primary key, v text);"
                                            "INSERT INTO big VALUES (-1, 'kept'), (-2, NULL)"),
                              ("--create", "DROP TABLE big; CREATE TABLE other(a, b); INSERT INTO other VALUES (1, 2)")):
            with self.subTest(option=option):
                self.host.ok(self, "exec", "scratch", setup)
                before = contents(db)
                # A megabyte of journal is some 10,000 of the 200,000 rows.
                kill_while_writing(self, self.host, ["copy", "inventory", "scratch", "--table", "big", option], db)
                self.assertEqual(contents(db), before)
                rc, out, err = self.host.run("copy", "inventory", "scratch", "--table", "big", option)
                self.assertEqual(rc, 0, err)
                self.assertIn("copied 1 table, 200000 rows", err)
                self.assertTrue(contents(db)["big"] == contents(os.path.join(self.data, "inventory.db"))["big"])


@unittest.skipIf(dbhost_mariadb_test.MISSING, "no MariaDB test server (scripts/test starts one)")
class Import_MariaDB_Test(unittest.TestCase):
    """The CSV round trip into MariaDB: the table --create makes there keeps the values."""

    setUp = dbhost_mariadb_test.Dbhost_MariaDB_Test.setUp
    tearDown = dbhost_mariadb_test.Dbhost_MariaDB_Test.tearDown
    run_dbhost = dbhost_mariadb_test.Dbhost_MariaDB_Test.run_dbhost
    ok = dbhost_mariadb_test.Dbhost_MariaDB_Test.ok

    def test_csv_round_trip_and_refused_row(self):
        sqlite = Host()
        try:
            sqlite.ok(self, "exec", "scratch", SOURCE_SQL)
            first = sqlite.ok(self, "query", "scratch", EXPORT % "src", "--format", "csv", "--csv-plain", "--header")
        finally:
            sqlite.close()
        path = os.path.join(self.root, "src.csv")
        with open(path, "w") as f:
            f.write(first)
        rc, out, err = self.run_dbhost("import", self.reporting, "src", path, "--header", "--create")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.ok("query", self.reporting, EXPORT % "src", "--format", "csv", "--csv-plain", "--header"),
                         first)
        types = self.ok("query", self.reporting, "SELECT column_name, data_type FROM information_schema.columns WHERE "
                        "table_schema = DATABASE() AND table_name = 'src' ORDER BY ordinal_position")
        self.assertEqual(json.loads(types), [["id", "bigint"], ["n", "bigint"], ["r", "double"], ["t", "longtext"],
                                             ["b", "longblob"]])
        # A value the column refuses: the server's reason and the line, nothing kept.
        with open(path, "w") as f:
            f.write("id,n\n100,1\n101,not a number\n")
        rc, out, err = self.run_dbhost("import", self.reporting, "src", path, "--header")
        self.assertEqual(rc, 1, err)
        self.assertIn("line 3", err)
        self.assertEqual(json.loads(self.ok("query", self.reporting, "SELECT count(*) FROM src WHERE id >= 100",
                                            "--mode", "first_val")), 0)

    def test_wide_rows_go_in_statements_inside_the_packet_limit(self):
        """Rows of 400 KB: as many as a statement takes by default would pass the server's packet
        limit (16 MB here); the import sends fewer a statement and keeps every byte."""
        limit = json.loads(self.ok("query", self.reporting, "SELECT @@max_allowed_packet", "--mode", "first_val"))
        count = limit // 400000 + 8
        path = os.path.join(self.root, "wide.csv")
        with open(path, "w") as f:
            f.write("id,v\n" + "".join("%d,%s\n" % (i, chr(97 + i % 26) * 400000) for i in range(count)))
        rc, out, err = self.run_dbhost("import", self.reporting, "wide", path, "--header", "--create")
        self.assertEqual(rc, 0, err)
        got = self.ok("query", self.reporting, "SELECT count(*), sum(length(v)), count(DISTINCT v) FROM wide",
                      "--mode", "first_row")
        self.assertEqual(json.loads(got), [count, count * 400000, 26])


    def test_copy_of_the_inventory_to_mariadb_and_back_keeps_every_row_and_type(self):
        sqlite = Host()
        try:
            sqlite.ok(self, "exec", "inventory", INVENTORY_SQL + SOURCE_SQL)
            data = os.path.join(sqlite.component_dir, "data")
            # The SQLite host's records with the server's database beside them.
            with open(self.databases) as f:
                servers = json.load(f)
            with open(sqlite.records[5]) as f:
                local = json.load(f)
            with open(self.databases, "w") as f:
                json.dump(servers + local, f)
            connectors = os.path.join(self.root, "connectors.json")
            with open(self.records[1]) as f:
                records = json.load(f)
            with open(sqlite.records[1]) as f:
                records += json.load(f)
            with open(connectors, "w") as f:
                json.dump(records, f)
            self.records[1] = connectors
            conf = os.path.join(self.appdata, "korvane", "tessark", "dbhost", "conf", "database-conf.d")
            source_conf = os.path.join(sqlite.component_dir, "conf", "database-conf.d")
            with open(os.path.join(conf, "connector.conf")) as f:
                both = json.load(f)
            with open(os.path.join(source_conf, "connector.conf")) as f:
                both["available"] += json.load(f)["available"]
            with open(os.path.join(conf, "connector.conf"), "w") as f:
                json.dump(both, f)
            for name in os.listdir(source_conf):
                if name.startswith("sqlite"):
                    with open(os.path.join(source_conf, name)) as f:
                        text = f.read().replace("$APPDATA", sqlite.appdata)
                    with open(os.path.join(conf, name), "w") as f:
                        f.write(text)
            rc, out, err = self.run_dbhost("copy", "inventory", self.reporting, "--create")
            self.assertEqual(rc, 0, err)
            rc, out, err = self.run_dbhost("copy", self.reporting, "scratch", "--create")
            self.assertEqual(rc, 0, err)
            self.assertEqual(contents(os.path.join(data, "scratch.db")), contents(os.path.join(data, "inventory.db")))
        finally:
            sqlite.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    parser.add_argument("--examples", required=True)
    args, rest = parser.parse_known_args()
    dbhost_test.DBHOST = dbhost_mariadb_test.DBHOST = os.path.abspath(args.dbhost)
    dbhost_test.EXAMPLES = dbhost_mariadb_test.EXAMPLES = os.path.abspath(args.examples)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
