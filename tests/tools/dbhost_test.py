#!/usr/bin/env python3
"""Runs the built dbhost against embedded SQLite in a throw-away configuration directory.

Every output format is read back by a strict reader: JSON by json, CSV by csv, XML and UOF by
xmllint --noout and then by ElementTree to compare the values. Standard library only.

    python3 tests/tools/dbhost_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import csv
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

DBHOST = None
EXAMPLES = None

UOF_SHEET = "http://schemas.uof.org/cn/2003/uof-spreadsheet"
UOF_TEXT = "http://schemas.uof.org/cn/2003/uof-wordproc"
ROW_TAG = "{%s}\u884c" % UOF_SHEET     # a worksheet row
CELL_TAG = "{%s}\u5355\u5143\u683c" % UOF_SHEET  # a cell
RUN_TAG = "{%s}\u6587\u672c\u4e32" % UOF_TEXT  # a cell's text run

ITEMS_SQL = "SELECT id, name, sku FROM item ORDER BY id"
NAMES = ["id", "name", "sku"]
ROWS = [
    [1, "hammer", "T-1"],
    [2, "saw, large", "T-2"],
    [3, "white\nmatte", "=P-1"],
    [4, "\u00fcn\u00efcode \u2013 \u6f22\u5b57", None],
    [5, "quote \"q\" and 'a' <&>", "-5"],
]
FILL_SQL = """
INSERT INTO category(id, name, description) VALUES (1, 'tools', 'Hand tools'), (2, 'paint', 'Paint & "finish"');
INSERT INTO item(id, category_id, name, sku) VALUES
  (1, 1, 'hammer', 'T-1'),
  (2, 1, 'saw, large', 'T-2'),
  (3, 2, 'white' || char(10) || 'matte', '=P-1'),
  (4, 2, '\u00fcn\u00efcode \u2013 \u6f22\u5b57', NULL),
  (5, 2, 'quote "q" and ''a'' <&>', '-5');
"""


def csv_cell(value):
    """The text a CSV reader gets back for a value: formula-like text carries a leading space."""
    if value is None:
        return "null"
    text = str(value)
    return " " + text if text[:1] in "-+=@" else text


def xml_text(element):
    return "".join(element.itertext())


class Host:
    """One configuration directory ($APPDATA) with the example SQLite configuration in it."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="dbhost-test-")
        self.appdata = os.path.join(self.root, "appdata")
        self.component_dir = os.path.join(self.appdata, "korvane", "tessark", "dbhost")
        conf = os.path.join(self.component_dir, "conf")
        shutil.copytree(os.path.join(EXAMPLES, "dbhost", "conf"), conf)
        shutil.copytree(os.path.join(EXAMPLES, "schema_updates"), os.path.join(conf, "schema_updates"))
        records = os.path.join(EXAMPLES, "dbhost")
        self.records = [
            "-c", os.path.join(records, "connectors.json"),
            "-m", os.path.join(records, "metadatas.json"),
            "-d", os.path.join(records, "databases.json"),
        ]
        self.key_file = os.path.join(self.component_dir, ".key")

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        env = dict(os.environ)
        env["APPDATA"] = self.appdata
        env["COMPONENT"] = "dbhost"
        env.pop("LD_LIBRARY_PATH", None)
        return env

    def run(self, *args, records=True, stdin=None):
        cmd = [DBHOST] + (self.records if records else []) + list(args)
        proc = subprocess.run(cmd, input=stdin, capture_output=True, env=self.env(), timeout=120)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    def ok(self, test, *args, **kw):
        rc, out, err = self.run(*args, **kw)
        test.assertEqual(rc, 0, "dbhost %s failed:\n%s" % (" ".join(args), err))
        return out

    def fill(self, test):
        self.ok(test, "exec", "inventory", FILL_SQL)


class Dbhost_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def tearDown(self):
        self.host.close()

    def assert_clean_failure(self, rc, err, status, text):
        """A failure is an exit status and one readable message: no signal, no stack trace."""
        self.assertEqual(rc, status, err)
        self.assertIn(text, err)
        self.assertNotIn("Unexpected error", err)
        self.assertNotIn("#0", err)

    def xmllint(self, path):
        proc = subprocess.run(["xmllint", "--noout", path], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode())

    # --- databases --------------------------------------------------------------------------

    def test_databases_lists_the_registry_as_text_and_json(self):
        listed = json.loads(self.host.ok(self, "databases", "--format", "json"))
        by_name = {d["name"]: d for d in listed}
        self.assertEqual(sorted(by_name), ["inventory", "scratch"])
        inv = by_name["inventory"]
        self.assertEqual(inv["type"], "sqlite")
        self.assertIsNone(inv["subtype"])
        self.assertEqual(inv["location"], os.path.join(self.host.component_dir, "data", "inventory.db"))
        self.assertEqual((inv["max_conn_number"], inv["max_conn_pool_size"]), (4, 2))
        self.assertTrue(inv["backup"])
        # Created at the code's revision on the first connection.
        self.assertEqual(inv["schema"], {"name": "inventory", "revision": 3, "stored_revision": 3})
        scratch = by_name["scratch"]
        self.assertFalse(scratch["backup"])
        self.assertIsNone(scratch["schema"])
        self.assertEqual((scratch["max_conn_number"], scratch["max_conn_pool_size"]), (1, 1))

        text = self.host.ok(self, "databases")
        self.assertIn("inventory, revision 3 (stored: 3)", text)
        self.assertIn("backup:    no", text)
        self.assertNotIn("Pool statistics", text)

    def test_databases_carries_the_pool_counters(self):
        # Registration opens each database (one connection, then idle); the listing reads the
        # stored revision of the one with a schema on that same idle connection.
        listed = json.loads(self.host.ok(self, "databases", "--format", "json"))
        by_name = {d["name"]: d for d in listed}
        inv = by_name["inventory"]["pool_metrics"]
        self.assertEqual(sorted(inv), sorted([
            "created", "disconnected", "discarded_on_error", "handed_out", "cache_hits", "waits", "wait_timeouts",
            "wait_total_usec", "wait_longest_usec", "in_use", "idle", "peak_in_use", "sql_statements",
            "sql_statement_usec", "kv_commands", "kv_command_usec"]))
        self.assertEqual((inv["created"], inv["in_use"], inv["idle"], inv["peak_in_use"]), (1, 0, 1, 1))
        self.assertGreaterEqual(inv["handed_out"], 2)
        self.assertEqual((inv["waits"], inv["wait_timeouts"], inv["discarded_on_error"]), (0, 0, 0))
        # Without opening, no pool was made.
        listed = json.loads(self.host.ok(self, "--manual-open-db", "databases", "--format", "json"))
        self.assertEqual([d["pool_metrics"] for d in listed], [None, None])

        text = self.host.ok(self, "databases", "--stats")
        stats = text[text.index("Pool statistics:"):]
        self.assertIn("  inventory\n    created:", stats)
        self.assertRegex(stats, r"\n    idle: +1\n")
        text = self.host.ok(self, "--manual-open-db", "databases", "--stats")
        self.assertIn("  scratch: no pool (no connection was asked for)", text)

    def test_manual_open_lists_without_connecting_and_opens_on_demand(self):
        text = self.host.ok(self, "--manual-open-db", "databases")
        self.assertIn("revision 3 (stored: not opened)", text)
        self.assertFalse(os.path.exists(os.path.join(self.host.component_dir, "data", "inventory.db")))
        # A command that needs the database opens it.
        self.assertEqual(json.loads(self.host.ok(self, "--manual-open-db", "query", "inventory",
                                                 "SELECT count(*) FROM item", "--mode", "first_val")), 0)
        # The key of encrypted schemas comes from a key file and is handed over at opening.
        self.assertEqual(json.loads(self.host.ok(self, "--key-file", self.host.key_file, "query", "inventory",
                                                 "SELECT count(*) FROM item", "--mode", "first_val")), 0)

    def test_verbose_shows_the_library_log(self):
        rc, _, quiet = self.host.run("databases")
        self.assertEqual((rc, quiet), (0, ""))
        rc, _, err = self.host.run("-v", "databases")
        self.assertEqual(rc, 0, err)
        self.assertIn("Loaded database connector(key='sqlite'", err)
        self.assertIn("Registered database(name='inventory'", err)

    def test_verbose_shows_the_statements_with_their_values_but_no_secret(self):
        args = ("query", "inventory", "SELECT :who, :user_password, :n", "--bind", "who=alice",
                "--bind", "user_password=s3cr3t-value", "--bind", "n:int=7", "--mode", "first_row")
        rc, _, err = self.host.run("-v", *args)
        self.assertEqual(rc, 0, err)
        lines = [l for l in err.splitlines()
                 if l.startswith("Statement on database 'inventory'") and "SELECT :who" in l]
        self.assertEqual(len(lines), 1, err)
        self.assertIn("1 row returned): SELECT :who, :user_password, :n -- ", lines[0])
        for shown in (":who = 'alice'", ":user_password = <redacted>", ":n = 7"):
            self.assertIn(shown, lines[0])
        self.assertNotIn("s3cr3t", err)
        # Without -v no statement is shown.
        rc, _, quiet = self.host.run(*args)
        self.assertEqual((rc, quiet), (0, ""))

    def test_databases_stats_in_the_prometheus_format(self):
        out = self.host.ok(self, "databases", "--stats", "--format", "prometheus")
        self.assertIn("# TYPE tessark_sql_statements_total counter\n", out)
        self.assertIn("# TYPE tessark_pool_connections_idle gauge\n", out)
        # Listing runs no statement of its own on a pooled connection (those run while connecting
        # are logged, not counted), so the count may be 0; the series is there all the same.
        self.assertRegex(out, r'\ntessark_sql_statements_total\{database="inventory"\} [0-9]+\n')
        self.assertNotIn("Pool statistics", out)
        # The monitoring server's own checker, where it is installed (scripts/setup installs it).
        promtool = shutil.which("promtool")
        if promtool:
            check = subprocess.run([promtool, "check", "metrics"], input=out.encode(), capture_output=True)
            self.assertEqual(check.returncode, 0, check.stdout.decode() + check.stderr.decode())
        rc, _, err = self.host.run("databases", "--format", "prometheus")
        self.assertNotEqual(rc, 0)
        self.assertIn("--stats", err)

    # --- exec and query ---------------------------------------------------------------------

    def test_every_mode_in_json(self):
        self.host.fill(self)
        orm = [dict(zip(NAMES, r)) for r in ROWS]
        cases = [
            ("names", NAMES),
            ("first_row", ROWS[0]),
            ("first_col", [r[0] for r in ROWS]),
            ("first_val", 1),
            ("orm_first_row", orm[0]),
            ("rows", ROWS),
            ("orm_rows", orm),
            ("total", 5),
            ("header", {"names": NAMES, "total": 5}),
            ("rb_std", {"names": NAMES, "rows": ROWS, "total": 5}),
            ("rb_orm", {"rows": orm, "total": 5}),
            ("rb_orm_total", {"total": 5}),
            ("rb_orm_rows", {"rows": orm}),
        ]
        for mode, expected in cases:
            for indent in ("0", "2"):
                with self.subTest(mode=mode, indent=indent):
                    out = self.host.ok(self, "query", "inventory", ITEMS_SQL, "--mode", mode, "--indent", indent)
                    self.assertEqual(json.loads(out), expected)

    def test_csv_reads_back_with_a_strict_reader(self):
        self.host.fill(self)
        for separator, delimiter in ((None, ","), (";", ";"), ("\\t", "\t")):
            with self.subTest(separator=separator):
                args = ["query", "inventory", ITEMS_SQL, "--format", "csv"]
                if separator:
                    args += ["--separator", separator]
                out = self.host.ok(self, *args)
                self.assertTrue(out.startswith("\ufeff"), "CSV starts with a byte order mark")
                rows = [r for r in csv.reader(io.StringIO(out[1:], newline=""), delimiter=delimiter, strict=True) if r]
                self.assertEqual(rows, [[csv_cell(v) for v in r] for r in ROWS])
        names = self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "csv", "--mode", "names")
        self.assertEqual([r for r in csv.reader(io.StringIO(names[1:], newline="")) if r], [NAMES])
        # A single value is a line of its own too.
        for mode, value in (("first_val", "1"), ("total", "5")):
            with self.subTest(mode=mode):
                out = self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "csv", "--mode", mode)
                self.assertEqual(out, "\ufeff" + value + "\n")

    def test_csv_guard_adds_only_a_space(self):
        texts = ["-it's", "-a''b", "=\"x\"", "+\"\"'\"", "@a,b", "=1\n2", "-", "plain", "it's \"q\""]
        sql = " UNION ALL ".join("SELECT %d, %s" % (i, "'" + t.replace("'", "''") + "'") for i, t in enumerate(texts))
        out = self.host.ok(self, "query", "scratch", sql, "--format", "csv")
        rows = list(csv.reader(io.StringIO(out.lstrip("\ufeff"), newline=""), strict=True))
        # The document ends with an empty line.
        self.assertEqual(rows, [[str(i), csv_cell(t)] for i, t in enumerate(texts)] + [[]])

    def test_csv_plain_equals_the_sqlite3_shell(self):
        db = os.path.join(self.host.component_dir, "data", "scratch.db")
        texts = ["plain", "a b", "it's", "say \"hi\"", "a,b", "l1\nl2", "cr\r\n", "tab\tx", "", "-5", "=1+1",
                 "@x", "+1", "\u00e9t\u00e9 \u6f22", "semi;colon", "\"", "x"]
        fill = "CREATE TABLE t(id INTEGER, \"a b\" TEXT, n TEXT, r REAL);"
        for i, t in enumerate(texts):
            fill += "INSERT INTO t VALUES(%d, '%s', %s, %s);" % (
                i - 3, t.replace("'", "''"), "NULL" if i % 3 == 0 else "'x'", "-0.25" if i % 2 else "1.5")
        self.host.ok(self, "exec", "scratch", fill)
        sql = "SELECT * FROM t ORDER BY id"
        for extra, sep in (([], ","), (["--separator", ";"], ";"), (["--separator", "\\t"], "\t")):
            with self.subTest(separator=sep):
                shell = subprocess.run(["sqlite3", "-csv", "-header", "-separator", sep, db, sql],
                                       capture_output=True, check=True).stdout
                for options in (["--csv-plain"], ["--no-bom", "--no-formula-guard", "--null", ""]):
                    proc = subprocess.run([DBHOST] + self.host.records + ["query", "scratch", sql, "--format", "csv",
                                           "--header"] + options + extra, capture_output=True, env=self.host.env())
                    self.assertEqual(proc.returncode, 0, proc.stderr)
                    if "--csv-plain" in options:
                        self.assertEqual(proc.stdout, shell)
                    else:
                        # Without the wide quoting the bytes differ (and the document ends with an
                        # empty line), but a reader gets the same cells (an empty text and a null
                        # both read as empty there).
                        read = lambda b: [r for r in csv.reader(io.StringIO(b.decode(), newline=""), delimiter=sep,
                                                                strict=True) if r]
                        self.assertEqual(read(proc.stdout), read(shell))
        # Only with the csv format.
        rc, _, err = self.host.run("query", "scratch", sql, "--csv-plain")
        self.assert_clean_failure(rc, err, 2, "--csv-plain is for --format csv")

    def test_xml_is_well_formed_and_reads_back(self):
        self.host.fill(self)
        path = os.path.join(self.host.root, "items.xml")
        for mode in ("rows", "orm_rows", "rb_std", "header", "first_val", "total", "names"):
            for indent in ("0", "2"):
                with self.subTest(mode=mode, indent=indent):
                    self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "xml", "--mode", mode,
                                 "--indent", indent, "--out", path)
                    self.xmllint(path)
        self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "xml", "--root", "items", "--row", "item",
                     "--out", path)
        self.xmllint(path)
        root = ET.parse(path).getroot()
        self.assertEqual(root.tag, "items")
        got = [[xml_text(cell) for cell in row] for row in root]
        self.assertEqual(got, [["" if v is None else str(v) for v in r] for r in ROWS])
        self.assertTrue(all(row.tag == "item" for row in root))

        self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "xml", "--mode", "orm_rows", "--out", path)
        root = ET.parse(path).getroot()
        self.assertEqual([cell.tag for cell in root[0]], NAMES)

    def test_uof_is_well_formed_and_reads_back(self):
        self.host.fill(self)
        path = os.path.join(self.host.root, "items.uof")
        for mode in ("rows", "first_row", "first_col", "first_val", "names", "total"):
            for indent in ("0", "2"):
                with self.subTest(mode=mode, indent=indent):
                    self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "uof", "--mode", mode,
                                 "--indent", indent, "--out", path)
                    self.xmllint(path)
        self.host.ok(self, "query", "inventory", ITEMS_SQL, "--format", "uof", "--out", path)
        rows = ET.parse(path).getroot().iter(ROW_TAG)
        got = [["".join(xml_text(run) for run in cell.iter(RUN_TAG)) for cell in row.iter(CELL_TAG)] for row in rows]
        self.assertEqual(got, [["null" if v is None else str(v) for v in r] for r in ROWS])

    def test_uof_refuses_named_modes_and_leaves_no_file(self):
        self.host.fill(self)
        path = os.path.join(self.host.root, "named.uof")
        rc, _, err = self.host.run("query", "inventory", ITEMS_SQL, "--format", "uof", "--mode", "orm_rows",
                                   "--out", path)
        self.assert_clean_failure(rc, err, 1, "cannot lay out")
        self.assertFalse(os.path.exists(path))

    def test_bind_types(self):
        out = self.host.ok(self, "query", "inventory",
                           "SELECT :t, :i, :r, :n, :b, typeof(:i), typeof(:r), typeof(:n), typeof(:b), :plain",
                           "--bind", "t:text=a=b", "--bind", "i:int=-42", "--bind", "r:real=1.5",
                           "--bind", "n:null", "--bind", ":b:blob=4142", "--bind", "plain=5",
                           "--mode", "first_row")
        self.assertEqual(json.loads(out), ["a=b", -42, 1.5, None, "x'4142'", "integer", "real", "null", "blob", "5"])
        # Bound, never spliced: a value that looks like SQL stays a value.
        self.host.fill(self)
        out = self.host.ok(self, "query", "inventory", "SELECT count(*) FROM item WHERE name = :n",
                           "--bind", "n=x' OR '1'='1", "--mode", "first_val")
        self.assertEqual(json.loads(out), 0)

    def test_statement_from_standard_input(self):
        rc, out, err = self.host.run("exec", "inventory", "-", stdin=FILL_SQL.encode())
        self.assertEqual(rc, 0, err)
        self.assertIn("rows changed", out)
        rc, out, err = self.host.run("query", "inventory", "-", "--mode", "total", stdin=ITEMS_SQL.encode())
        self.assertEqual((rc, json.loads(out)), (0, 5), err)

    # --- failures ---------------------------------------------------------------------------

    def test_usage_errors_exit_2(self):
        cases = [
            ([], "no command given"),
            (["frobnicate"], "unknown command 'frobnicate'"),
            (["--bogus", "databases"], "unknown option '--bogus'"),
            (["-c"], "needs a value"),
            (["databases", "--format", "yaml"], "unknown format 'yaml'"),
            (["databases", "extra"], "unexpected argument 'extra'"),
            (["query"], "needs a database NAME"),
            (["query", "inventory"], "needs a database NAME"),
            (["query", "inventory", "SELECT 1", "extra"], "unexpected argument 'extra'"),
            (["query", "inventory", "SELECT 1", "--mode", "ROWS"], "unknown mode 'ROWS'"),
            (["query", "inventory", "SELECT 1", "--mode"], "needs a value"),
            (["query", "inventory", "SELECT 1", "--format", "html"], "unknown format 'html'"),
            (["query", "inventory", "SELECT :a", "--bind", "a:int=x"], "is not an integer"),
            (["query", "inventory", "SELECT :a", "--bind", "a:date=1"], "unknown type 'date'"),
            (["query", "inventory", "SELECT :a", "--bind", "a"], "needs NAME=VALUE"),
            (["query", "inventory", "SELECT :a", "--bind", "a:blob=4"], "pairs"),
            (["query", "inventory", "SELECT 1", "--indent", "x"], "--indent"),
            (["query", "inventory", "SELECT 1", "--separator", ";"], "--separator is for --format csv"),
            (["query", "inventory", "   "], "empty"),
            (["exec", "inventory"], "needs a database NAME"),
            (["backup"], "needs --to DIR"),
            (["restore"], "needs --from DIR"),
            (["kv", "inventory"], "kv needs"),
            (["kv", "inventory", "pop", "k"], "unknown kv command 'pop'"),
            (["kv", "inventory", "set", "k"], "takes KEY VALUE"),
            (["kv", "inventory", "get", "k", "--ttl", "5"], "--ttl is for kv set"),
            (["kv", "inventory", "set", "k", "v", "--ttl", "0"], "positive"),
            (["kv", "inventory", "ttl", "k", "--format", "json"], "--format is for kv get and kv scan"),
            (["kv", "inventory", "scan", "*", "--format", "xml"], "text or json"),
            (["kv", "inventory", "incr", "k", "x"], "whole number"),
            (["kv", "inventory", "incr", "k", "1", "2"], "takes KEY [BY]"),
            (["kv", "inventory", "get", "6b0", "--hex"], "hex digits"),
            (["kv", "inventory", "set", "6b", "zz", "--hex"], "hex digits"),
            (["exec", "inventory", ""], "empty"),
            (["password", "secret"], "not from the command line"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.host.run(*args)
                self.assert_clean_failure(rc, err, 2, text)
                self.assertEqual(out, "")
                # The hint names the command whose arguments were wrong.
                if args and not args[0].startswith("-") and args[0] != "frobnicate":
                    self.assertIn("(see 'dbhost %s --help')" % args[0], err)

    def test_help(self):
        out = self.host.ok(self, "--help", records=False)
        for command in ("databases", "query", "exec", "backup", "restore", "kv", "password"):
            self.assertIn(command, out)
            # "help COMMAND" is "COMMAND --help".
            self.assertEqual(self.host.ok(self, "help", command, records=False),
                             self.host.ok(self, command, "--help", records=False))
        self.assertIn("NAME:int=42", self.host.ok(self, "query", "--help"))
        self.assertEqual(self.host.ok(self, "help", records=False), out)
        for args in (["help", "frobnicate"], ["help", "query", "exec"]):
            rc, _, err = self.host.run(*args, records=False)
            self.assert_clean_failure(rc, err, 2, "(see 'dbhost --help')")

    def test_sql_that_starts_with_a_comment_and_negative_values_are_arguments(self):
        self.assertEqual(json.loads(self.host.ok(self, "query", "scratch", "-- the answer\nSELECT 42",
                                                 "--mode", "first_val")), 42)
        self.assertEqual(json.loads(self.host.ok(self, "query", "scratch", "--\nSELECT :n", "--bind", "n:int=-7",
                                                 "--mode", "first_val")), -7)
        self.host.ok(self, "exec", "scratch", "-- a table\nCREATE TABLE c(v)")
        self.host.ok(self, "exec", "scratch", "--", "INSERT INTO c VALUES(1)")
        self.assertEqual(json.loads(self.host.ok(self, "query", "scratch", "SELECT count(*) FROM c", "--mode",
                                                 "first_val")), 1)
        # What looks like an option still is one, and a typing error in it is still caught.
        rc, _, err = self.host.run("query", "scratch", "--fromat", "csv", "SELECT 1")
        self.assert_clean_failure(rc, err, 2, "unknown option '--fromat'")

    def test_operation_failures_exit_1_with_one_clear_message(self):
        self.host.fill(self)
        bad_json = os.path.join(self.host.root, "bad.json")
        with open(bad_json, "w") as f:
            f.write("{\"key\": ")
        cases = [
            (["query", "nowhere", "SELECT 1"], "unknown database 'nowhere'"),
            (["exec", "nowhere", "SELECT 1"], "unknown database 'nowhere'"),
            (["query", "inventory", "SELEC 1"], "syntax error"),
            (["query", "inventory", "SELECT nosuchcol FROM item"], "no such column: nosuchcol"),
            (["query", "inventory", "SELECT :unbound"], "--bind"),
            (["exec", "inventory", "INSERT INTO nowhere VALUES (1)"], "no such table: nowhere"),
            (["exec", "inventory", "INSERT INTO category(id, name) VALUES (1, 'dup')"], "exec on database 'inventory' failed"),
            (["restore", "--from", os.path.join(self.host.root, "none")], "does not exist"),
            (["kv", "inventory", "get", "k"], "not a key-value database"),
            (["kv", "nowhere", "scan", "*"], "unknown database 'nowhere'"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.host.run(*args)
                self.assert_clean_failure(rc, err, 1, text)
        file_cases = [
            (["-c", os.path.join(self.host.root, "missing.json"), "databases"], "cannot read connector records"),
            (["-c", bad_json, "databases"], "is not a JSON array"),
            (["-d", os.path.join(self.host.root, "missing.json"), "databases"], "cannot read database records"),
            # Swapped record files: each kind of record would be loaded as another kind.
            (["-c", self.host.records[5], "databases"], "record 1 has no \"key\""),
            (["-c", self.host.records[1], "-d", self.host.records[1], "databases"], "record 1 has no \"name\""),
            # (Record files given: without any, the configuration folder's would be looked for.)
            (["-c", self.host.records[1], "--key-file", os.path.join(self.host.root, "missing.key"), "databases"],
             "cannot read key file"),
        ]
        for args, text in file_cases:
            with self.subTest(args=args):
                rc, _, err = self.host.run(*args, records=False)
                self.assert_clean_failure(rc, err, 1, text)

    def test_failed_query_leaves_no_output_file(self):
        path = os.path.join(self.host.root, "out.json")
        rc, _, err = self.host.run("query", "inventory", "SELECT nosuchcol FROM item", "--out", path)
        self.assert_clean_failure(rc, err, 1, "no such column")
        self.assertFalse(os.path.exists(path))
        rc, _, err = self.host.run("query", "inventory", ITEMS_SQL, "--out", os.path.join(self.host.root, "no", "dir", "x"))
        self.assert_clean_failure(rc, err, 1, "cannot write")

    def test_record_file_names_with_spaces_work_and_dollars_are_refused(self):
        spaced = os.path.join(self.host.root, "records with spaces")
        dollar = os.path.join(self.host.root, "cost$HOME")
        for d in (spaced, dollar):
            shutil.copytree(os.path.join(EXAMPLES, "dbhost"), d, ignore=shutil.ignore_patterns("conf", "*.md"))
        names = ("connectors.json", "metadatas.json", "databases.json")
        args = lambda d: ["-c", os.path.join(d, names[0]), "-m", os.path.join(d, names[1]), "-d", os.path.join(d, names[2])]
        out = self.host.ok(self, *(args(spaced) + ["databases", "--format", "json"]), records=False)
        self.assertEqual(len(json.loads(out)), 2)
        rc, _, err = self.host.run(*(args(dollar) + ["databases"]), records=False)
        self.assert_clean_failure(rc, err, 1, "not supported")

    def test_plugin_dir_decides_where_plugins_come_from(self):
        empty = os.path.join(self.host.root, "no-plugins")
        os.mkdir(empty)
        # Under AddressSanitizer every dlopen call comes from its interceptor in the program, so
        # the loader searches the program's run path ($ORIGIN/../lib) for ACE's bare names too
        # and finds the plug-in there: what an empty folder proves holds only without it.
        if os.environ.get("TESSARK_TEST_SANITIZED") != "address":
            rc, _, err = self.host.run("--plugin-dir", empty, "query", "inventory", "SELECT 1")
            self.assert_clean_failure(rc, err, 1, "cannot connect to database 'inventory'")
            self.assertIn("Unable to open dll 'database_sqlite'", err)
        lib = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(DBHOST))), "lib")
        self.assertEqual(json.loads(self.host.ok(self, "--plugin-dir", lib, "query", "inventory", "SELECT 7",
                                                 "--mode", "first_val")), 7)

    def loader_trace(self, *args):
        """Runs dbhost with the dynamic loader reporting the files it maps (LD_DEBUG=files)."""
        env = self.host.env()
        env["LD_DEBUG"] = "files"
        proc = subprocess.run([DBHOST] + self.host.records + list(args), capture_output=True, env=env, timeout=120)
        return proc.returncode, proc.stderr.decode("utf-8", "replace")

    def test_plugins_load_from_their_folder_in_one_start(self):
        lib = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(DBHOST))), "lib")
        copy = os.path.join(self.host.root, "plugin-copy")
        os.mkdir(copy)
        shutil.copy(os.path.join(lib, "libdatabase_sqlite.so"), copy)
        shutil.copy(os.path.join(lib, "libinventory_metadata.so"), copy)
        # The first start makes the local key file (from OpenSSL's random generator); later ones
        # only read it.
        self.host.ok(self, "databases")
        for plugin_dir, expected in [(None, lib), (copy, copy)]:
            with self.subTest(plugin_dir=plugin_dir):
                args = (["--plugin-dir", plugin_dir] if plugin_dir else []) + ["query", "inventory", "SELECT 7",
                                                                                "--mode", "first_val"]
                rc, trace = self.loader_trace(*args)
                self.assertEqual(rc, 0, trace[-2000:])
                # The loader starts a program once per execution: no second start.
                self.assertEqual(trace.count("transferring control:"), 1)
                loaded = [line.split("file=", 1)[1].split(" ", 1)[0]
                          for line in trace.splitlines() if "generating link map" in line]
                plugin = [f for f in loaded if f.endswith("libdatabase_sqlite.so")]
                self.assertEqual(plugin, [os.path.join(expected, "libdatabase_sqlite.so")])
                # Neither a compiled regular-expression library with its ICU, nor (without a
                # password anywhere) libcrypto is mapped.
                for name in ("libicu", "libboost_regex", "libcrypto"):
                    self.assertFalse([f for f in loaded if name in f], name)
                self.assertNotIn("LD_LIBRARY_PATH", trace)

    def test_doubles_read_back_exactly_unless_six_decimals_are_asked_for(self):
        sql = "SELECT 0.1 AS a, 1e-9 AS b, -0.0 AS c, 1e300 AS d, 2.2250738585072014e-308 AS e, 1.0 / 3 AS f"
        exact = [0.1, 1e-9, -0.0, 1e300, 2.2250738585072014e-308, 1.0 / 3]
        six = ["0.100000", "0.000000", "-0.000000", None, "0.000000", "0.333333"]

        values = json.loads(self.host.ok(self, "query", "scratch", sql, "--mode", "first_row"))
        self.assertEqual([repr(v) for v in values], [repr(v) for v in exact])

        out = self.host.ok(self, "query", "scratch", sql, "--mode", "first_row", "--format", "csv")
        cells = next(csv.reader(io.StringIO(out.lstrip("\ufeff"))))
        self.assertEqual([repr(float(c)) for c in cells], [repr(v) for v in exact])
        out = self.host.ok(self, "query", "scratch", sql, "--mode", "first_row", "--format", "csv", "--six-decimals")
        cells = next(csv.reader(io.StringIO(out.lstrip("\ufeff"))))
        self.assertEqual([c for c, s in zip(cells, six) if s is not None], [s for s in six if s is not None])
        # 1e300 as "%f" writes all its 301 integer digits.
        self.assertEqual((len(cells[3]), cells[3][:5], cells[3][-7:]), (308, "10000", ".000000"))

        for fmt in ("xml", "uof"):
            with self.subTest(format=fmt):
                out = self.host.ok(self, "query", "scratch", sql, "--mode", "first_row", "--format", fmt)
                texts = [t for t in (xml_text(e) for e in ET.fromstring(out).iter()
                                     if len(e) == 0 and (fmt == "xml" or e.tag == RUN_TAG)) if t]
                self.assertEqual([repr(float(t)) for t in texts], [repr(v) for v in exact])
                out = self.host.ok(self, "query", "scratch", sql, "--mode", "first_row", "--format", fmt,
                                   "--six-decimals")
                self.assertIn("0.000000", out)
                self.assertNotIn("1e-09", out)

        rc, _, err = self.host.run("query", "scratch", "SELECT 1.5", "--six-decimals")
        self.assert_clean_failure(rc, err, 2, "--six-decimals is for csv, xml and uof")

    def test_infinity_has_no_json_spelling(self):
        rc, out, err = self.host.run("query", "scratch", "SELECT 1, 1e999", "--mode", "first_row")
        self.assert_clean_failure(rc, err, 1, "NaN or an infinity")
        out = self.host.ok(self, "query", "scratch", "SELECT 1e999, -1e999", "--mode", "first_row", "--format", "csv")
        self.assertEqual(out.lstrip("\ufeff").split("\n")[0], "inf,-inf")

    def test_a_refused_write_fails_the_export(self):
        # Far more than the output buffer holds, written to a device that refuses every byte.
        sql = ("WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200000) "
               "SELECT i, i / 3.0, 'twenty bytes of text' FROM c")
        for fmt in ("json", "csv"):
            with self.subTest(format=fmt):
                with open("/dev/full", "wb") as full:
                    proc = subprocess.run([DBHOST] + self.host.records + ["query", "scratch", sql, "--format", fmt],
                                          stdout=full, stderr=subprocess.PIPE, env=self.host.env(), timeout=120)
                self.assert_clean_failure(proc.returncode, proc.stderr.decode(), 1, "cannot write the output")

    # --- backup and restore -----------------------------------------------------------------

    def test_backup_restore_round_trip(self):
        self.host.fill(self)
        backup_dir = os.path.join(self.host.root, "backup set")
        out = self.host.ok(self, "backup", "--to", backup_dir)
        self.assertIn("backed up 1 database", out)
        catalog = os.path.join(backup_dir, "catalog.json")
        self.assertEqual(stat.S_IMODE(os.stat(catalog).st_mode), 0o600)
        with open(catalog) as f:
            entries = json.load(f)["databases"]
        # The scratch database takes no part in backups.
        self.assertEqual(sorted(entries), ["inventory"])

        self.host.ok(self, "exec", "inventory", "DELETE FROM item; INSERT INTO category(name) VALUES ('new');")
        self.assertEqual(json.loads(self.host.ok(self, "query", "inventory", ITEMS_SQL, "--mode", "total")), 0)

        # Entries of databases this host does not register are skipped.
        only_scratch = os.path.join(self.host.root, "scratch.json")
        with open(only_scratch, "w") as f:
            json.dump([{"name": "scratch", "dll": "database", "init": "_make_Database_Registrar", "args": "-c sqlite"}], f)
        rc, out, err = self.host.run("-c", self.host.records[1], "-d", only_scratch, "restore", "--from", backup_dir,
                                     records=False)
        self.assertEqual(rc, 0, err)
        self.assertIn("skipping 'inventory'", err)
        self.assertIn("restored 0 databases", out)
        self.assertEqual(json.loads(self.host.ok(self, "query", "inventory", ITEMS_SQL, "--mode", "total")), 0)

        out = self.host.ok(self, "restore", "--from", backup_dir)
        self.assertIn("restored 1 database", out)
        self.assertEqual(json.loads(self.host.ok(self, "query", "inventory", ITEMS_SQL)), ROWS)
        self.assertEqual(json.loads(self.host.ok(self, "query", "inventory", "SELECT name FROM category ORDER BY id",
                                                 "--mode", "first_col")), ["tools", "paint"])

    def test_restore_refuses_a_catalog_that_does_not_match(self):
        self.host.fill(self)
        backup_dir = os.path.join(self.host.root, "set")
        other = os.path.join(self.host.root, "elsewhere.json")
        self.host.ok(self, "backup", "--to", backup_dir, "--catalog", other)
        self.assertFalse(os.path.exists(os.path.join(backup_dir, "catalog.json")))

        # Missing (the default name was not written), then edited.
        rc, _, err = self.host.run("restore", "--from", backup_dir)
        self.assert_clean_failure(rc, err, 1, "cannot use the backup catalog")
        with open(other) as f:
            text = f.read()
        tampered = os.path.join(self.host.root, "tampered.json")
        with open(tampered, "w") as f:
            f.write(text.replace("inventory.sqlite", "inventory.sqlitX"))
        rc, _, err = self.host.run("restore", "--from", backup_dir, "--catalog", tampered)
        self.assert_clean_failure(rc, err, 1, "cannot use the backup catalog")

        # Written with another key file.
        saved = self.host.key_file + ".saved"
        os.rename(self.host.key_file, saved)
        rc, _, err = self.host.run("restore", "--from", backup_dir, "--catalog", other)
        self.assert_clean_failure(rc, err, 1, "cannot use the backup catalog")
        os.replace(saved, self.host.key_file)

        self.host.ok(self, "exec", "inventory", "DELETE FROM item")
        self.host.ok(self, "restore", "--from", backup_dir, "--catalog", other)
        self.assertEqual(json.loads(self.host.ok(self, "query", "inventory", ITEMS_SQL, "--mode", "total")), 5)

    # --- password ---------------------------------------------------------------------------

    def test_password_is_printed_enciphered_only(self):
        secret = "s3cr\u00eat pass-word"
        rc, out, err = self.host.run("password", stdin=(secret + "\n").encode(), records=False)
        self.assertEqual(rc, 0, err)
        self.assertNotIn(secret, out + err)
        self.assertNotIn("s3cr", out + err)
        text = out.strip()
        self.assertTrue(text and "\n" not in text)
        # The library's local key file, created owner-only.
        self.assertEqual(stat.S_IMODE(os.stat(self.host.key_file).st_mode), 0o600)
        # A fresh random IV each time.
        rc, again, _ = self.host.run("password", stdin=secret.encode(), records=False)
        self.assertEqual(rc, 0)
        self.assertNotEqual(again.strip(), text)

        with open(self.host.key_file, "rb") as f:
            key = f.read()
        explicit = os.path.join(self.host.root, "my.key")
        with open(explicit, "wb") as f:
            f.write(key)
        os.chmod(explicit, 0o600)
        rc, out, err = self.host.run("password", "--key-file", explicit, stdin=b"zz-top\n", records=False)
        self.assertEqual(rc, 0, err)
        self.assertTrue(out.strip())
        self.assertNotIn("zz", out + err)

        for stdin, args, message in [
            (b"", [], "no password given"),
            (b"\n", [], "no password given"),
            (b"two\nlines\n", [], "single line"),
            (b"pw\n", ["--key-file", os.path.join(self.host.root, "absent.key")], "cannot read key file"),
        ]:
            with self.subTest(message=message):
                rc, out, err = self.host.run("password", *args, stdin=stdin, records=False)
                self.assert_clean_failure(rc, err, 1, message)
                self.assertEqual(out, "")


REDIS_DB = "3"  # the logical database of these tests on the shared test server


def redis_cli(*args):
    env = dict(os.environ)
    env["REDISCLI_AUTH"] = os.environ["TESSARK_TEST_REDIS_PASSWORD"]
    proc = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", os.environ["TESSARK_TEST_REDIS_PORT"],
                           "-n", REDIS_DB] + list(args), capture_output=True, env=env, timeout=60)
    return proc.stdout


class Redis_Host(Host):
    """The example Redis configuration, pointed at the test server with its password enciphered
    by dbhost's own local key, as a user would set it up."""

    def __init__(self):
        Host.__init__(self)
        conf = os.path.join(self.component_dir, "conf")
        shutil.rmtree(conf)
        shutil.copytree(os.path.join(EXAMPLES, "dbhost", "redis", "conf"), conf)
        records = os.path.join(EXAMPLES, "dbhost", "redis")
        self.records = [
            "-c", os.path.join(records, "connectors.json"),
            "-d", os.path.join(records, "databases.json"),
        ]
        rc, enciphered, err = self.run("password", records=False,
                                       stdin=os.environ["TESSARK_TEST_REDIS_PASSWORD"].encode())
        assert rc == 0, err
        self.write_var_conf({"port": int(os.environ["TESSARK_TEST_REDIS_PORT"]), "path": REDIS_DB,
                             "password": enciphered.strip()})

    def write_var_conf(self, settings, name="redis.conf"):
        var = os.path.join(self.component_dir, "database-conf.d")
        os.makedirs(var, exist_ok=True)
        with open(os.path.join(var, name), "w") as f:
            json.dump(settings, f)

    def run_bytes(self, *args, stdin=None):
        proc = subprocess.run([DBHOST] + self.records + list(args), input=stdin, capture_output=True,
                              env=self.env(), timeout=120)
        return proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace")


@unittest.skipUnless(os.environ.get("TESSARK_TEST_REDIS_PORT") and shutil.which("redis-cli"),
                     "no Redis test server (scripts/test starts one)")
class Dbhost_Redis_Test(unittest.TestCase):
    def setUp(self):
        redis_cli("FLUSHDB")
        self.host = Redis_Host()

    def tearDown(self):
        self.host.close()

    def kv(self, *args, **kw):
        return self.host.ok(self, "kv", *args, **kw)

    def test_strings_expiry_and_counters(self):
        self.assertEqual(self.kv("sessions", "set", "user:1", "alice"), "")
        self.assertEqual(self.kv("sessions", "get", "user:1"), "alice")
        self.assertEqual(self.kv("sessions", "ttl", "user:1"), "-1\n")
        self.kv("sessions", "set", "token", "t", "--ttl", "100")
        self.assertIn(int(self.kv("sessions", "ttl", "token")), range(90, 101))
        self.assertEqual(self.kv("sessions", "incr", "n"), "1\n")
        self.assertEqual(self.kv("sessions", "incr", "n", "41"), "42\n")
        self.assertEqual(self.kv("sessions", "incr", "n", "--", "-50"), "-8\n")
        # A negative number is an argument as it is; "--" is only needed for words that look
        # like options.
        self.assertEqual(self.kv("sessions", "incr", "n", "-1"), "-9\n")
        self.assertEqual(self.kv("sessions", "incr", "n", "1"), "-8\n")
        self.kv("sessions", "set", "neg", "-5")
        self.assertEqual(self.kv("sessions", "get", "neg"), "-5")
        self.kv("sessions", "set", "opt", "--", "--ttl")
        self.assertEqual(self.kv("sessions", "get", "opt"), "--ttl")
        self.assertEqual(self.kv("sessions", "ttl", "opt"), "-1\n")
        self.assertEqual(self.kv("sessions", "get", "user:1", "--format", "json"),
                         '{"key": "user:1", "value": "alice"}\n')
        self.assertEqual(self.kv("sessions", "del", "user:1"), "")
        # What the server holds: the names under the database's prefix.
        self.assertEqual(redis_cli("GET", "sessions-n"), b"-8\n")
        cases = [
            (["kv", "sessions", "get", "user:1"], "no key 'user:1' in database 'sessions'"),
            (["kv", "sessions", "del", "user:1"], "no key 'user:1'"),
            (["kv", "sessions", "ttl", "user:1"], "no key 'user:1'"),
            (["kv", "sessions", "incr", "token"], "not an integer"),
            (["kv", "sessions", "incr", "n", "--", "-9223372036854775807"], "overflow"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                rc, out, err = self.host.run(*args)
                self.assert_clean_failure(rc, err, 1, text)
        self.assertEqual(self.kv("sessions", "get", "n"), "-8")

    def test_values_of_any_bytes_round_trip(self):
        every_byte = bytes(range(256)) * 3
        rc, out, err = self.host.run_bytes("kv", "sessions", "set", "blob", "-", stdin=every_byte)
        self.assertEqual(rc, 0, err)
        rc, out, err = self.host.run_bytes("kv", "sessions", "get", "blob")
        self.assertEqual((rc, out), (0, every_byte), err)
        # Keys and values as hex digits: a NUL and a high byte in both.
        self.kv("sessions", "set", "6b00ff", "610062", "--hex")
        self.assertEqual(self.kv("sessions", "get", "6b00ff", "--hex"), "610062\n")
        self.assertIn("6b00ff", self.kv("sessions", "scan", "2a", "--hex").splitlines())
        self.assertEqual(json.loads(self.kv("sessions", "get", "6b00ff", "--hex", "--format", "json")),
                         {"key": "6b00ff", "value": "610062"})
        rc, out, err = self.host.run("kv", "sessions", "get", "blob", "--format", "json")
        self.assert_clean_failure(rc, err, 1, "not UTF-8 text and cannot be a JSON string; add --hex")
        # "-" is standard input; the one-byte value "-" goes as hex.
        self.kv("sessions", "set", "64617368", "2d", "--hex")
        self.assertEqual(self.kv("sessions", "get", "dash"), "-")

    def test_scan_keeps_to_its_prefix(self):
        for name in ("user:1", "user:2", "other"):
            self.kv("sessions", "set", name, "s")
        self.kv("cache", "set", "user:3", "c")
        self.assertEqual(sorted(self.kv("sessions", "scan", "*").splitlines()), ["other", "user:1", "user:2"])
        self.assertEqual(sorted(json.loads(self.kv("sessions", "scan", "user:*", "--format", "json"))),
                         ["user:1", "user:2"])
        self.assertEqual(self.kv("cache", "scan", "user:*"), "user:3\n")
        self.assertEqual(self.kv("sessions", "scan", "nothing*", "--format", "json"), "[]\n")
        self.kv("sessions", "set", "6e0a6c", "78", "--hex")  # "n\nl": a name that text lines would split
        self.assertIn("6e0a6c", self.kv("sessions", "scan", "6e2a", "--hex").splitlines())
        # As text, one line a name: control characters and the backslash escaped.
        self.kv("sessions", "set", "6e5c6e", "78", "--hex")  # "n\\n", a backslash and an n
        self.kv("sessions", "set", "6e091b7f", "78", "--hex")  # tab, escape, delete
        self.assertEqual(sorted(self.kv("sessions", "scan", "n?*").splitlines()),
                         sorted(["n\\nl", "n\\\\n", "n\\t\\x1b\\x7f"]))

    def test_backup_and_restore_of_the_prefix(self):
        self.kv("sessions", "set", "user:1", "alice", "--ttl", "500")
        self.kv("cache", "set", "user:1", "cached")
        backup = os.path.join(self.host.root, "backup")
        self.host.ok(self, "backup", "--to", backup)
        self.kv("sessions", "set", "user:1", "bob")
        self.kv("sessions", "set", "later", "x")
        self.kv("cache", "set", "user:1", "changed")
        self.host.ok(self, "restore", "--from", backup)
        self.assertEqual(self.kv("sessions", "get", "user:1"), "alice")
        self.assertIn(int(self.kv("sessions", "ttl", "user:1")), range(400, 501))
        rc, _, err = self.host.run("kv", "sessions", "get", "later")
        self.assert_clean_failure(rc, err, 1, "no key 'later'")
        self.assertEqual(self.kv("cache", "get", "user:1"), "changed")

    def test_server_down_or_wrong_password_fails_cleanly(self):
        self.host.write_var_conf({"port": 1, "path": REDIS_DB})
        rc, out, err = self.host.run("kv", "sessions", "get", "k")
        self.assert_clean_failure(rc, err, 1, "cannot connect to database 'sessions'")
        rc, out, err = self.host.run("password", records=False, stdin=b"not-the-password")
        self.host.write_var_conf({"port": int(os.environ["TESSARK_TEST_REDIS_PORT"]), "path": REDIS_DB,
                                  "password": out.strip()})
        rc, out, err = self.host.run("kv", "sessions", "get", "k")
        self.assert_clean_failure(rc, err, 1, "cannot connect to database 'sessions'")
        self.assertIn("WRONGPASS", err)
        self.assertNotIn("not-the-password", err)

    assert_clean_failure = Dbhost_Test.assert_clean_failure


class Prefix_Host(Redis_Host):
    """A configuration folder of its own with one Redis database NAME whose key prefix is PREFIX
    (none when empty), on the logical database of these tests: another component, another
    process, the same server."""

    def __init__(self, name, prefix):
        Redis_Host.__init__(self)
        records = os.path.join(self.root, "databases.json")
        with open(records, "w") as f:
            json.dump([{"name": name, "dll": "database", "init": "_make_Database_Registrar", "args": "-c redis"}], f)
        self.records[-1] = records
        self.write_var_conf({"key-prefix": prefix}, name="redis-%s.conf" % name)
        if not prefix:
            self.write_var_conf({"available": [{"name": "redis", "type": "redis", "required_args": ["host"]}],
                                 "default": "redis"}, name="connector.conf")


@unittest.skipUnless(os.environ.get("TESSARK_TEST_REDIS_PORT") and shutil.which("redis-cli"),
                     "no Redis test server (scripts/test starts one)")
class Dbhost_Redis_Prefixes_Test(unittest.TestCase):
    """Two components, each with its own configuration and its own dbhost processes, on one
    server: "app" and "app-x", whose stored names ("app-x-k") look like "app"'s. Neither the
    scan, the backup, the restore nor the store removal of "app" reaches the keys of "app-x"; a
    database without prefix is refused beside them, naming both."""

    def setUp(self):
        redis_cli("FLUSHDB")
        self.app = Prefix_Host("app", "app")
        self.appx = Prefix_Host("appx", "app-x")

    def tearDown(self):
        self.app.close()
        self.appx.close()

    def test_look_alike_prefixes_keep_to_their_own_keys(self):
        self.app.ok(self, "kv", "app", "set", "k", "app's")
        self.appx.ok(self, "kv", "appx", "set", "k", "appx's")
        self.appx.ok(self, "kv", "appx", "set", "gone", "appx's, deleted later")
        self.assertEqual(redis_cli("GET", "app-x-k"), b"appx's\n")

        rc, out, err = self.app.run("kv", "app", "scan", "*")
        self.assertEqual((rc, out), (0, "k\n"), err)
        self.assertIn("leave out every key starting with 'app-x-'", err)  # said, as a warning
        self.assertEqual(sorted(self.appx.ok(self, "kv", "appx", "scan", "*").splitlines()), ["gone", "k"])  # any order

        backup = os.path.join(self.app.root, "backup")
        self.app.ok(self, "backup", "--to", backup, "--quiet")
        with open(os.path.join(backup, "catalog.json")) as f:
            self.assertNotIn("appx", f.read())
        self.appx.ok(self, "kv", "appx", "set", "k", "appx's, changed")
        self.appx.ok(self, "kv", "appx", "del", "gone")
        self.app.ok(self, "kv", "app", "set", "k", "app's, changed")
        self.app.ok(self, "kv", "app", "set", "later", "app's, later")
        self.app.ok(self, "restore", "--from", backup, "--quiet")
        self.assertEqual(self.app.ok(self, "kv", "app", "get", "k"), "app's")
        rc, _, err = self.app.run("kv", "app", "get", "later")
        self.assertEqual(rc, 1, err)
        self.assertEqual(redis_cli("GET", "app-x-k"), b"appx's, changed\n")
        self.assertEqual(redis_cli("EXISTS", "app-x-gone"), b"0\n")  # not brought back by app's restore

        self.app.ok(self, "kv", "app", "clear")
        self.assertEqual(self.app.ok(self, "kv", "app", "scan", "*"), "")
        self.assertEqual(self.appx.ok(self, "kv", "appx", "get", "k"), "appx's, changed")

    def test_database_without_prefix_is_refused_beside_them(self):
        self.app.ok(self, "kv", "app", "set", "k", "app's")
        bare = Prefix_Host("bare", "")
        try:
            rc, out, err = bare.run("kv", "bare", "scan", "*")
            self.assertEqual(rc, 1, err)
            self.assertIn("database 'bare' keeps its keys without a key prefix", err)
            self.assertIn("database 'app' keeps its keys under prefix 'app'", err)
            # The other way round: once "app" has removed its store (and its record), the
            # database without prefix has the logical database to itself, and "appx" is refused.
            self.app.ok(self, "kv", "app", "clear")
            bare.ok(self, "kv", "bare", "set", "k", "bare's")
            rc, out, err = self.appx.run("kv", "appx", "set", "k", "v")
            self.assertEqual(rc, 1, err)
            self.assertIn("database 'bare' keeps its keys without a key prefix", err)
            self.assertIn("database 'appx' keeps its keys under prefix 'app-x'", err)
            self.assertEqual(redis_cli("EXISTS", "app-x-k"), b"0\n")
        finally:
            bare.close()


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
