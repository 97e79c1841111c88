#!/usr/bin/env python3
"""dbhost the way people use a database shell: the default record files and init, CSV with a
header line, NULL text, the table format, progress of backups and restores on a terminal, verify,
--version, the bash completion and the manual page. Standard library only.

    python3 tests/tools/dbhost_shell_test.py --dbhost build/bin/dbhost --examples examples \
        --completion tools/dbhost/share/dbhost.bash
"""

import argparse
import csv
import glob
import io
import json
import os
import pty
import select
import sqlite3
import subprocess
import sys
import tempfile
import unittest

import dbhost_test
from dbhost_test import Host

COMPLETION = None


class Fresh_Host(Host):
    """A configuration folder with nothing in it: what a new user starts from."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="dbhost-shell-")
        self.appdata = os.path.join(self.root, "appdata")
        self.component_dir = os.path.join(self.appdata, "korvane", "tessark", "dbhost")
        self.conf = os.path.join(self.component_dir, "conf")
        self.records = []
        self.key_file = os.path.join(self.component_dir, ".key")


class Defaults_Test(unittest.TestCase):
    def setUp(self):
        self.host = Fresh_Host()

    def tearDown(self):
        self.host.close()

    def test_missing_record_files_are_named(self):
        for command in (["databases"], ["query", "main", "SELECT 1"], ["backup", "--to", self.host.root]):
            rc, out, err = self.host.run(*command)
            self.assertEqual(rc, 1, err)
            self.assertIn(os.path.join(self.host.conf, "connectors.json"), err)
            self.assertIn("dbhost init", err)
            self.assertEqual(out, "")
        # With the connector records there, the database records are the missing piece.
        os.makedirs(self.host.conf)
        with open(os.path.join(self.host.conf, "connectors.json"), "w") as f:
            f.write("[]")
        rc, _, err = self.host.run("databases")
        self.assertEqual(rc, 1, err)
        self.assertIn(os.path.join(self.host.conf, "databases.json"), err)

    def test_init_then_query(self):
        out = self.host.ok(self, "init", "--sqlite", "notes")
        self.assertIn(self.host.conf, out)
        self.host.ok(self, "exec", "notes", "CREATE TABLE note(id INTEGER PRIMARY KEY, body TEXT); "
                                            "INSERT INTO note(body) VALUES ('first')")
        self.assertEqual(json.loads(self.host.ok(self, "query", "notes", "SELECT id, body FROM note")), [[1, "first"]])
        listed = json.loads(self.host.ok(self, "databases", "--format", "json"))
        self.assertEqual([d["name"] for d in listed], ["notes"])
        self.assertTrue(listed[0]["location"].startswith(self.host.component_dir))
        # Explicit record files still win over the defaults.
        examples = os.path.join(dbhost_test.EXAMPLES, "dbhost")
        # (Their per-database configuration files are not in this folder, so they list as not loaded
        # and the command fails; the names show which records were read.)
        rc, out, err = self.host.run("-c", os.path.join(examples, "connectors.json"),
                                     "-d", os.path.join(examples, "databases.json"), "databases", "--format", "json")
        self.assertEqual(sorted(d["name"] for d in json.loads(out)), ["inventory", "scratch"], err)

    def test_init_never_replaces_a_configuration(self):
        self.host.ok(self, "init")
        databases = os.path.join(self.host.conf, "databases.json")
        with open(databases) as f:
            before = f.read()
        rc, _, err = self.host.run("init", "--sqlite", "other")
        self.assertEqual(rc, 1, err)
        self.assertIn("exists already", err)
        with open(databases) as f:
            self.assertEqual(f.read(), before)
        self.assertFalse(os.path.exists(os.path.join(self.host.conf, "database-conf.d", "sqlite-other.conf")))
        for bad in ("", "a/b", "../x", "1abc", "a b", "x" * 65):
            rc, _, err = self.host.run("init", "--sqlite", bad)
            self.assertEqual(rc, 2, "%r: %s" % (bad, err))


MARIADB = {name: os.environ.get("TESSARK_TEST_MARIADB_" + name, "") for name in ("HOST", "PORT", "USER", "PASSWORD")}
REDIS = {name: os.environ.get("TESSARK_TEST_REDIS_" + name, "") for name in ("HOST", "PORT", "PASSWORD")}


class Add_Database_Test(unittest.TestCase):
    """init --add-*: one database more in a configuration that is there, nothing of it replaced."""

    def setUp(self):
        self.host = Fresh_Host()

    def tearDown(self):
        self.host.close()

    def conf_texts(self):
        """Every file under the configuration folder, by path."""
        texts = {}
        for folder, _, names in os.walk(self.host.conf):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    texts[os.path.join(folder, name)] = f.read()
        return texts

    def test_sqlite_added_beside_the_first(self):
        rc, _, err = self.host.run("init", "--add-sqlite", "extra")
        self.assertEqual(rc, 1, err)
        self.assertIn("dbhost init", err)
        self.host.ok(self, "init", "--sqlite", "notes")
        self.host.ok(self, "exec", "notes", "CREATE TABLE n(x); INSERT INTO n VALUES (1)")
        databases = os.path.join(self.host.conf, "databases.json")
        os.chmod(databases, 0o640)
        out = self.host.ok(self, "init", "--add-sqlite", "extra")
        self.assertEqual(os.stat(databases).st_mode & 0o777, 0o640)
        self.assertIn("extra", out)
        self.host.ok(self, "exec", "extra", "CREATE TABLE t(x); INSERT INTO t VALUES (7)")
        self.assertEqual(json.loads(self.host.ok(self, "query", "extra", "SELECT x FROM t")), [[7]])
        self.assertEqual(json.loads(self.host.ok(self, "query", "notes", "SELECT x FROM n")), [[1]])
        listed = json.loads(self.host.ok(self, "databases", "--format", "json"))
        self.assertEqual(sorted(d["name"] for d in listed), ["extra", "notes"])
        # The two databases are two files.
        self.assertNotEqual(*[d["location"] for d in listed])
        # No temporary file is left beside what was replaced.
        self.assertEqual([p for p in self.conf_texts() if ".new-" in p], [])

    def test_adds_at_once_keep_every_record(self):
        self.host.ok(self, "init", "--sqlite", "notes")
        names = ["db%d" % i for i in range(6)]
        procs = [subprocess.Popen([dbhost_test.DBHOST, "init", "--add-sqlite", name], env=self.host.env(),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE) for name in names]
        for proc in procs:
            _, err = proc.communicate(timeout=60)
            self.assertEqual(proc.returncode, 0, err)
        with open(os.path.join(self.host.conf, "databases.json")) as f:
            self.assertEqual(sorted(r["name"] for r in json.load(f)), sorted(names + ["notes"]))

    def test_existing_name_is_refused_and_nothing_changes(self):
        self.host.ok(self, "init", "--sqlite", "notes")
        self.host.ok(self, "init", "--add-sqlite", "extra")
        before = self.conf_texts()
        for args, stdin in ((["--add-sqlite", "notes"], None), (["--add-sqlite", "extra"], None),
                            (["--add-mariadb", "notes", "--host", "127.0.0.1", "--user", "u"], b"pw\n"),
                            (["--add-redis", "extra", "--host", "127.0.0.1"], b"\n")):
            rc, _, err = self.host.run("init", *args, stdin=stdin)
            self.assertEqual(rc, 1, "%s: %s" % (args, err))
            self.assertIn("'%s'" % args[1], err)
            self.assertIn("exists already", err)
            self.assertEqual(self.conf_texts(), before, args)
        # A settings file of that name that no record uses is not overwritten either.
        stray = os.path.join(self.host.conf, "database-conf.d", "sqlite-stray.conf")
        with open(stray, "w") as f:
            f.write('{"path": "/nowhere"}')
        before = self.conf_texts()
        rc, _, err = self.host.run("init", "--add-sqlite", "stray")
        self.assertEqual(rc, 1, err)
        self.assertIn(stray, err)
        self.assertEqual(self.conf_texts(), before)
        for args in (["--add-sqlite", "a/b"], ["--add-sqlite", "x", "--add-sqlite", "y"],
                     ["--add-sqlite", "x", "--sqlite", "y"], ["--add-mariadb", "x", "--user", "u"],
                     ["--add-mariadb", "x", "--host", "h"], ["--add-redis", "x", "--host", "h", "--port", "0"],
                     ["--add-sqlite", "x", "--host", "h"], ["--host", "h"]):
            rc, _, err = self.host.run("init", *args, stdin=b"")
            self.assertEqual(rc, 2, "%s: %s" % (args, err))
        self.assertEqual(self.conf_texts(), before)

    def test_password_is_stored_enciphered_and_never_shown(self):
        self.host.ok(self, "init", "--sqlite", "notes")
        secret = "not-in-clear-%d" % os.getpid()
        rc, out, err = self.host.run("init", "--add-mariadb", "shop", "--host", "127.0.0.1", "--port", "1",
                                     "--user", "shopper", stdin=(secret + "\n").encode())
        self.assertEqual(rc, 0, err)
        self.assertNotIn(secret, out + err)
        texts = self.conf_texts()
        for path, text in texts.items():
            self.assertNotIn(secret.encode(), text, path)
        settings = json.loads(texts[os.path.join(self.host.conf, "database-conf.d", "mariadb-shop.conf")])
        self.assertEqual((settings["host"], settings["port"], settings["user"]), ("127.0.0.1", 1, "shopper"))
        self.assertTrue(settings["password"])
        # The connector record was missing and is added once; the SQLite one stays.
        with open(os.path.join(self.host.conf, "connectors.json")) as f:
            self.assertEqual(sorted(r["key"] for r in json.load(f)), ["mysql", "sqlite"])
        # A second server database of the kind finds the record there; an empty line is no password.
        self.host.ok(self, "init", "--add-mariadb", "other", "--host", "127.0.0.1", "--user", "u", stdin=b"\n")
        with open(os.path.join(self.host.conf, "connectors.json")) as f:
            self.assertEqual(sorted(r["key"] for r in json.load(f)), ["mysql", "sqlite"])
        with open(os.path.join(self.host.conf, "database-conf.d", "mariadb-other.conf")) as f:
            self.assertNotIn("password", json.load(f))
        # The SQLite database still opens, the new one is listed where it points.
        self.assertEqual(json.loads(self.host.ok(self, "query", "notes", "SELECT 1")), [[1]])
        rc, out, err = self.host.run("--manual-open-db", "databases", "--format", "json")
        locations = {d["name"]: d.get("location") for d in json.loads(out)}
        self.assertEqual(locations["shop"], "127.0.0.1:1", err)
        self.assertNotIn(secret, out + err)

    def test_password_on_a_terminal_is_not_echoed(self):
        self.host.ok(self, "init", "--sqlite", "notes")
        secret = "typed-%d" % os.getpid()
        master, slave = pty.openpty()
        proc = subprocess.Popen([dbhost_test.DBHOST, "init", "--add-redis", "cache", "--host", "127.0.0.1"],
                                stdin=slave, stdout=subprocess.PIPE, stderr=slave, env=self.host.env())
        os.close(slave)
        shown = b""
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        def read_until(text):
            nonlocal shown
            while text not in shown:
                ready, _, _ = select.select([master], [], [], 30)
                self.assertTrue(ready, shown)
                shown += os.read(master, 4096)

        # Each line is typed once the prompt is up (echo is off by then).
        read_until(b"Password")
        os.write(master, secret.encode() + b"\n")
        read_until(b"Again")
        os.write(master, secret.encode() + b"\n")
        out = proc.stdout.read()
        proc.stdout.close()
        self.assertEqual(proc.wait(timeout=60), 0, shown)
        try:
            while select.select([master], [], [], 0.2)[0]:
                shown += os.read(master, 4096)
        except OSError:  # the terminal's other side has closed
            pass
        os.close(master)
        self.assertNotIn(secret.encode(), shown + out)
        with open(os.path.join(self.host.conf, "database-conf.d", "redis-cache.conf")) as f:
            settings = json.load(f)
        self.assertTrue(settings["password"])
        self.assertNotIn(secret, json.dumps(settings))

    @unittest.skipIf(not all(MARIADB.values()), "no MariaDB test server (TESSARK_TEST_MARIADB_* not set)")
    def test_mariadb_added_then_queried(self):
        self.host.ok(self, "init", "--sqlite", "notes")
        name = "tessark_added_%d" % os.getpid()
        rc, out, err = self.host.run("init", "--add-mariadb", name, "--host", MARIADB["HOST"], "--port", MARIADB["PORT"],
                                     "--user", MARIADB["USER"], stdin=(MARIADB["PASSWORD"] + "\n").encode())
        self.assertEqual(rc, 0, err)
        try:
            self.host.ok(self, "exec", name, "CREATE TABLE t(x INT); INSERT INTO t VALUES (7)")
            self.assertEqual(json.loads(self.host.ok(self, "query", name, "SELECT x FROM t")), [[7]])
            for text in self.conf_texts().values():
                self.assertNotIn(MARIADB["PASSWORD"].encode(), text)
        finally:
            self.host.run("exec", name, "DROP DATABASE IF EXISTS `%s`" % name)

    @unittest.skipIf(not all(REDIS.values()), "no Redis test server (TESSARK_TEST_REDIS_* not set)")
    def test_redis_added_then_used(self):
        self.host.ok(self, "init", "--sqlite", "notes")
        name = "added%d" % os.getpid()
        rc, out, err = self.host.run("init", "--add-redis", name, "--host", REDIS["HOST"], "--port", REDIS["PORT"],
                                     stdin=(REDIS["PASSWORD"] + "\n").encode())
        self.assertEqual(rc, 0, err)
        try:
            self.host.ok(self, "kv", name, "set", "k", "v")
            self.assertEqual(self.host.ok(self, "kv", name, "get", "k"), "v")
        finally:
            self.host.run("kv", name, "clear")


def read_csv(test, out, delimiter=","):
    """Rows of a CSV document: after its byte order mark, ended (as always) by an empty line."""
    test.assertTrue(out.startswith("\ufeff") and out.endswith("\n\n"), repr(out))
    return list(csv.reader(io.StringIO(out[1:-1]), delimiter=delimiter))


class Output_Test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host()
        cls.host.ok(unittest.TestCase(), "exec", "scratch",
                    'CREATE TABLE t(id INTEGER, "a,b" TEXT, "say ""hi""" TEXT, "tab\tcol" TEXT); '
                    "INSERT INTO t VALUES (1, 'x', NULL, 'p'), (2, 'y,z', 'q\"r', NULL)")

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def test_csv_header_reads_back_with_the_names(self):
        names = ["id", "a,b", 'say "hi"', "tab\tcol"]
        for separator, delimiter in ((None, ","), ("\\t", "\t"), (";", ";")):
            args = ["query", "scratch", "SELECT * FROM t ORDER BY id", "--format", "csv", "--header"]
            if separator:
                args += ["--separator", separator]
            out = self.host.ok(self, *args)
            rows = read_csv(self, out, delimiter)
            self.assertEqual(rows, [names, ["1", "x", "null", "p"], ["2", "y,z", 'q"r', "null"]], separator)
        # No rows: the header alone.
        out = self.host.ok(self, "query", "scratch", "SELECT * FROM t WHERE id > 9", "--format", "csv", "--header")
        self.assertEqual(read_csv(self, out), [names])
        # Without --header the output is what it always was.
        out = self.host.ok(self, "query", "scratch", "SELECT id FROM t ORDER BY id", "--format", "csv")
        self.assertEqual(out, "\ufeff1\n2\n\n")

    def test_null_text(self):
        sql = "SELECT id, \"say \"\"hi\"\"\" FROM t ORDER BY id"
        for null, cell in (("", ""), ("NULL", "NULL"), ("a,b", "a,b"), ("-", "-")):
            out = self.host.ok(self, "query", "scratch", sql, "--format", "csv", "--null", null)
            rows = read_csv(self, out)
            self.assertEqual(rows, [["1", cell], ["2", 'q"r']], null)
        out = self.host.ok(self, "query", "scratch", sql, "--format", "table", "--null", "(none)")
        self.assertIn("(none)", out)
        for args in (["--null", "x"], ["--header"]):
            rc, _, err = self.host.run("query", "scratch", "SELECT 1", "--format", "json", *args)
            self.assertEqual(rc, 2, err)

    def table(self, sql, columns, *extra):
        rc, out, err = self.host.run_env({"COLUMNS": str(columns)}, "query", "scratch", sql, "--format", "table", *extra)
        self.assertEqual(rc, 0, err)
        return out

    def test_table_layout(self):
        sql = ("SELECT 1 AS id, 'hammer' AS name, NULL AS sku "
               "UNION ALL SELECT 22, 'a very long description of a saw', 'T-2'")
        self.assertEqual(self.table(sql, 30),
                         "id  name                  sku\n"
                         "--  --------------------  ----\n"
                         " 1  hammer                NULL\n"
                         "22  a very long descrip\u2026  T-2\n"
                         "(2 rows)\n")
        self.assertEqual(self.table(sql, 200),
                         "id  name                              sku\n"
                         "--  --------------------------------  ----\n"
                         " 1  hammer                            NULL\n"
                         "22  a very long description of a saw  T-2\n"
                         "(2 rows)\n")
        # Control characters never reach the terminal; an empty result still has its header.
        self.assertEqual(self.table("SELECT 'a' || char(10) || char(27) || '[2J' AS x", 80),
                         "x\n----------\na\\n\\x1b[2J\n(1 row)\n")
        self.assertEqual(self.table("SELECT id FROM t WHERE id > 9", 80), "id\n--\n(0 rows)\n")
        rc, _, err = self.host.run("query", "scratch", "SELECT 1", "--format", "table", "--mode", "first_val")
        self.assertEqual(rc, 2, err)


def run_env(self, extra, *args):
    env = self.env()
    env.update(extra)
    proc = subprocess.run([dbhost_test.DBHOST] + self.records + list(args), capture_output=True, env=env, timeout=120)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


Host.run_env = run_env


def run_on_terminal(host, *args):
    """Runs dbhost with standard error on a pseudo-terminal (standard output a pipe); returns the
    exit status, standard output and what the terminal showed."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([dbhost_test.DBHOST] + host.records + list(args), stdout=subprocess.PIPE,
                            stderr=slave, env=host.env())
    os.close(slave)
    shown = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal's other side has closed
            break
        if not chunk:
            break
        shown += chunk
    with proc.stdout:
        out = proc.stdout.read()
    proc.wait(timeout=120)
    os.close(master)
    return proc.returncode, out.decode(), shown.decode()


class Backup_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.host.fill(self)
        self.set = os.path.join(self.host.root, "set")

    def tearDown(self):
        self.host.close()

    def test_progress_only_on_a_terminal(self):
        rc, out, shown = run_on_terminal(self.host, "backup", "--to", self.set)
        self.assertEqual(rc, 0, shown)
        self.assertIn("backed up 1 database", out)
        self.assertRegex(shown, r"backing up 'inventory' \(sqlite\): started, 0 bytes, 0\.\d s")
        self.assertRegex(shown, r"backing up 'inventory' \(sqlite\): done, \d+\.\d KiB(, [\d.]+ [KMG]?i?B(ytes)?/s)?, "
                                r"\d+\.\d s\r?\n")
        rc, out, shown = run_on_terminal(self.host, "restore", "--from", self.set)
        self.assertEqual(rc, 0, shown)
        self.assertRegex(shown, r"restoring 'inventory' \(sqlite\): done, \d+\.\d KiB")
        self.assertNotIn("scratch", shown)
        # --quiet on a terminal, and a pipe: nothing but what was there before.
        for args in (["backup", "--to", self.set, "--quiet"], ["restore", "--from", self.set, "-q"]):
            rc, _, shown = run_on_terminal(self.host, *args)
            self.assertEqual((rc, shown), (0, ""))
        for args in (["backup", "--to", self.set], ["restore", "--from", self.set]):
            rc, _, err = self.host.run(*args)
            self.assertEqual((rc, err), (0, ""))

    def verify(self, *extra):
        rc, out, err = self.host.run("verify", "--from", self.set, *extra, records=False)
        lines = out.splitlines()
        return rc, lines, err

    def test_verify(self):
        self.host.ok(self, "backup", "--to", self.set)
        rc, lines, err = self.verify()
        self.assertEqual(rc, 0, err)
        self.assertRegex(lines[0], r"^catalog .*catalog.json: authenticated, 1 database$")
        self.assertRegex(lines[1], r"^inventory \(sqlite\): ok, \d+ bytes, SHA-256 matches, integrity check passed$")
        self.assertEqual(len(lines), 2)

        stream = glob.glob(os.path.join(self.set, "dbs", "*.sqlite"))[0]
        with open(stream, "rb") as f:
            good = f.read()
        cases = [
            (good[:-1], "bytes, the catalog records %d" % len(good)),
            (good[:100] + bytes([good[100] ^ 1]) + good[101:], "does not have the SHA-256"),
        ]
        for damaged, text in cases:
            with open(stream, "wb") as f:
                f.write(damaged)
            rc, lines, err = self.verify()
            self.assertEqual(rc, 1, err)
            self.assertIn("inventory (sqlite): FAILED: ", lines[1])
            self.assertIn(text, lines[1])
        with open(stream, "wb") as f:
            f.write(good)
        self.assertEqual(self.verify()[0], 0)

        # A catalog that does not authenticate is refused as a whole.
        catalog = os.path.join(self.set, "catalog.json")
        with open(catalog) as f:
            doc = json.load(f)
        doc["databases"]["inventory"]["number"] = 7
        with open(catalog, "w") as f:
            json.dump(doc, f)
        rc, lines, err = self.verify()
        self.assertEqual(rc, 1, err)
        self.assertRegex(lines[0], r"^catalog .*: FAILED")

    def test_verify_checks_the_database_inside(self):
        # A damaged index copies as it is: size and digest match, the integrity check does not.
        fresh = Fresh_Host()
        try:
            self.set = os.path.join(fresh.root, "set")
            fresh.ok(self, "init")
            fresh.ok(self, "exec", "main", "CREATE TABLE big(id INTEGER PRIMARY KEY, v TEXT); CREATE INDEX big_v ON big(v); "
                                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 2000) "
                                           "INSERT INTO big SELECT i, printf('value %d', i) FROM c")
            path = os.path.join(fresh.component_dir, "data", "main.db")
            db = sqlite3.connect(path)
            db.execute("PRAGMA wal_checkpoint(TRUNCATE)")
            root = db.execute("SELECT rootpage FROM sqlite_master WHERE name = 'big_v'").fetchone()[0]
            db.close()
            with open(path, "r+b") as f:
                f.seek(16)
                page_size = int.from_bytes(f.read(2), "big")
                f.seek((root - 1) * page_size + 12)  # the index root's cell pointers
                f.write(b"\xff" * 28)
            fresh.ok(self, "backup", "--to", self.set)
            rc, out, err = fresh.run("verify", "--from", self.set)
            lines = out.splitlines()
            self.assertEqual(rc, 1, err)
            self.assertEqual(len(lines), 2, out)
            self.assertRegex(lines[1], r"^main \(sqlite\): FAILED: integrity check failed: .*page %d" % root)
            # The check ran on a copy: the set is as it was.
            self.assertEqual(fresh.run("verify", "--from", self.set)[1], out)
        finally:
            fresh.close()


class Tool_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()

    def tearDown(self):
        self.host.close()

    def test_version_names_every_connector_client_library(self):
        out = self.host.ok(self, "--version", records=False)
        lines = out.splitlines()
        self.assertRegex(lines[0], r"^dbhost \d+\.\d+")
        self.assertRegex(lines[1], r"^database library \d+\.\d+")
        lib = os.path.join(os.path.dirname(os.path.dirname(dbhost_test.DBHOST)), "lib")
        plugins = sorted(os.path.basename(p)[3:-3] for p in glob.glob(os.path.join(lib, "libdatabase_*.so")))
        self.assertIn("database_sqlite", plugins)
        reported = dict(line.split(": ", 1) for line in lines[2:])
        self.assertEqual(sorted(reported), plugins)
        clients = {"database_sqlite": "SQLite 3.", "database_mysql": "MariaDB Connector/C", "database_redis": "hiredis"}
        for plugin in plugins:
            self.assertTrue(reported[plugin].startswith(clients.get(plugin, "")), reported[plugin])
            self.assertNotIn("cannot be loaded", reported[plugin])
            self.assertNotIn("not reported", reported[plugin])

    def complete(self, *words):
        """What the completion offers for the last word of `words`."""
        script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _dbhost; '
                  'printf "%s\\n" "${COMPREPLY[@]}"')
        proc = subprocess.run(["bash", "-c", script, "bash", COMPLETION, dbhost_test.DBHOST] + list(words),
                              capture_output=True, env=self.host.env(), timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return sorted(filter(None, proc.stdout.decode().splitlines()))

    def test_completion_offers_commands_options_and_databases(self):
        commands = ["backup", "copy", "databases", "exec", "import", "init", "kv", "password", "query", "restore", "verify"]
        self.assertEqual(self.complete(""), sorted(commands + ["help"]))
        self.assertEqual(self.complete("help", ""), commands)
        self.assertEqual(self.complete("re"), ["restore"])
        self.assertIn("--version", self.complete("--v"))
        self.assertEqual(self.complete("query", "x", "y", "--format", ""), ["csv", "json", "table", "uof", "xml"])
        self.assertEqual(self.complete("query", "x", "y", "--mode", "orm_"), ["orm_first_row", "orm_rows"])
        self.assertEqual(self.complete("import", "x", "y", "--format", ""), ["csv", "json", "jsonl"])
        self.assertIn("--skip-bad", self.complete("import", "--s"))
        self.assertEqual(self.complete(*(self.host.records + ["import", "sc"])), ["scratch"])
        self.assertEqual(self.complete(*(self.host.records + ["copy", "inventory", "sc"])), ["scratch"])
        self.assertIn("--header", self.complete("query", "--h"))
        self.assertEqual(self.complete(*(self.host.records + ["query", ""])), ["inventory", "scratch"])
        self.assertEqual(self.complete(*(self.host.records + ["query", "--mode", "rows", "in"])), ["inventory"])

    def test_manual_page_holds_every_help_text(self):
        page = self.host.ok(self, "--manpage", records=False)
        self.assertTrue(page.startswith(".TH DBHOST 1"))
        for command in ("init", "databases", "query", "exec", "import", "copy", "backup", "restore", "verify", "kv", "password"):
            self.assertIn(".SS %s\n" % command, page)
        self.assertIn("\\-\\-header", page)
        for section in ("FILES", "EXAMPLES"):
            self.assertIn(".SH %s\n" % section, page)
        files = page.split(".SH FILES\n")[1].split(".SH")[0]
        for name in ("connectors.json", "databases.json", "database\\-conf.d", ".key", "/data"):
            self.assertIn(name, files)
        self.assertIn("dbhost init", page.split(".SH EXAMPLES\n")[1])
        # No line of text may read as a roff request.
        for line in page.splitlines():
            if line.startswith(".") or line.startswith("'"):
                self.assertRegex(line, r"^\.(TH|SH|SS|nf|fi)\b", line)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    parser.add_argument("--examples", required=True)
    parser.add_argument("--completion", required=True)
    args, rest = parser.parse_known_args()
    global COMPLETION
    dbhost_test.DBHOST = os.path.abspath(args.dbhost)
    dbhost_test.EXAMPLES = os.path.abspath(args.examples)
    COMPLETION = os.path.abspath(args.completion)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
