#!/usr/bin/env python3
"""The common mistakes, each answered by one line on stderr and the documented exit status, and a
broken database that stays out of the way of a healthy one.

The configuration has a SQLite database "scratch" and a MariaDB database "cache". "cache" is
broken on purpose: its server is down (a port nothing listens on) or, with the MariaDB test
server of scripts/test (TESSARK_TEST_MARIADB_*), its password is wrong. Standard library only.

    python3 tests/tools/dbhost_errors_test.py --dbhost build/bin/dbhost
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

DBHOST = None
SERVER = {name: os.environ.get("TESSARK_TEST_MARIADB_" + name, "") for name in ("HOST", "PORT", "USER", "PASSWORD")}
HAVE_SERVER = all(SERVER.values())


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Host:
    """A configuration folder with "scratch" (SQLite) and "cache" (MariaDB)."""

    def __init__(self, cache_port, cache_password):
        self.root = tempfile.mkdtemp(prefix="dbhost-errors-")
        self.appdata = os.path.join(self.root, "appdata")
        conf = os.path.join(self.appdata, "korvane", "tessark", "dbhost", "conf")
        confd = os.path.join(conf, "database-conf.d")
        os.makedirs(confd)
        self.write(confd, "connector.conf", {
            "available": [{"name": "sqlite", "type": "sqlite", "required_args": ["path"]},
                          {"name": "mariadb", "type": "mysql", "required_args": ["host", "user"]}],
            "default": "sqlite"})
        self.write(confd, "sqlite-scratch.conf", {"connector": "sqlite",
                                                  "path": os.path.join(self.root, "scratch.db")})
        self.write(confd, "mariadb.conf", {"connector": "mysql", "host": "127.0.0.1", "port": cache_port,
                                           "connect-timeout": 2})
        self.records = [
            "-c", self.write(self.root, "connectors.json", [
                {"key": "sqlite", "dll": "database_sqlite", "init": "_make_SQLite_Connector", "args": ""},
                {"key": "mysql", "dll": "database_mysql", "init": "_make_MySQL_Connector", "args": ""}]),
            "-d", self.write(self.root, "databases.json", [
                {"name": "scratch", "dll": "database", "init": "_make_Database_Registrar", "args": "-c sqlite"},
                {"name": "cache", "dll": "database", "init": "_make_Database_Registrar", "args": "-c mysql"}]),
        ]
        form = self.run("password", records=False, stdin=cache_password.encode())[1].strip()
        self.write(confd, "mariadb-cache.conf", {"user": SERVER["USER"] or "tessark", "password": form})

    @staticmethod
    def write(folder, name, value):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            json.dump(value, f)
        return path

    def close(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def run(self, *args, records=True, stdin=None):
        env = dict(os.environ, APPDATA=self.appdata, COMPONENT="dbhost")
        env.pop("LD_LIBRARY_PATH", None)
        cmd = [DBHOST] + (self.records if records else []) + list(args)
        proc = subprocess.run(cmd, input=stdin, capture_output=True, env=env, timeout=120)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


class Errors_Test(unittest.TestCase):
    def setUp(self):
        self.down = Host(free_port(), "whatever")

    def tearDown(self):
        self.down.close()

    def check(self, host, args, status, *words, records=True):
        rc, _, err = host.run(*args, records=records)
        lines = err.splitlines()
        self.assertEqual(rc, status, err)
        self.assertEqual(len(lines), 1, "expected one line on stderr, got:\n" + err)
        self.assertTrue(lines[0].startswith("dbhost: "), err)
        for word in words:
            self.assertIn(word, lines[0])
        return lines[0]

    def test_each_common_mistake_is_one_line_with_its_exit_status(self):
        missing = os.path.join(self.down.root, "missing.json")
        cases = [
            ("wrong database name", ["query", "nosuch", "SELECT 1"], 1, ["'nosuch'"]),
            ("unknown mode", ["query", "scratch", "SELECT 1", "--mode", "nope"], 2, ["'nope'", "--help"]),
            ("unknown format", ["query", "scratch", "SELECT 1", "--format", "yaml"], 2, ["'yaml'", "--help"]),
            ("server down", ["query", "cache", "SELECT 1"], 1,
             ["cannot connect to database 'cache': ", "refused"]),
            ("bad SQL", ["query", "scratch", "SELEC 1"], 1, ["'scratch'", "syntax error"]),
            ("bad SQL in exec", ["exec", "scratch", "CREATE TABLE t(a); INSERT INTO nowhere VALUES(1)"], 1,
             ["'scratch'", "nowhere", "statement 2"]),
            ("missing bind value", ["query", "scratch", "SELECT :x + :y", "--bind", "x:int=1"], 1, [":y"]),
            ("unwritable --out", ["query", "scratch", "SELECT 1", "--out", os.path.join(missing, "x.json")], 1,
             ["cannot write", "x.json"]),
            ("unknown option", ["query", "scratch", "SELECT 1", "--bogus"], 2, ["'--bogus'", "--help"]),
            ("unknown global option", ["--bogus", "databases"], 2, ["'--bogus'", "--help"]),
            ("wrong argument count", ["query", "scratch"], 2, ["SQL", "--help"]),
            ("too many arguments", ["query", "scratch", "SELECT", "1"], 2, ["'1'", "--help"]),
        ]
        for what, args, status, words in cases:
            with self.subTest(what):
                self.check(self.down, args, status, *words)
        with self.subTest("missing record files"):
            self.check(self.down, ["-c", self.down.records[1], "-d", missing, "query", "scratch", "SELECT 1"], 1,
                       "missing.json", "No such file", records=False)

    @unittest.skipUnless(HAVE_SERVER, "no MariaDB test server (scripts/test starts one)")
    def test_wrong_password_is_one_line_with_the_servers_reason(self):
        wrong = Host(int(SERVER["PORT"]), "not-the-password")
        try:
            line = self.check(wrong, ["query", "cache", "SELECT 1"], 1, "cannot connect to database 'cache': ",
                              "Access denied")
            self.assertNotIn("not-the-password", line)
            # The healthy database is not held up by the broken one.
            rc, out, err = wrong.run("query", "scratch", "SELECT 1", "--mode", "first_val")
            self.assertEqual((rc, out, err), (0, "1\n", ""))
        finally:
            wrong.close()

    def test_a_broken_database_stays_out_of_the_way_of_a_healthy_one(self):
        for args in (["query", "scratch", "SELECT 1", "--mode", "first_val"],
                     ["exec", "scratch", "CREATE TABLE IF NOT EXISTS t(a)"]):
            with self.subTest(args[0]):
                rc, out, err = self.down.run(*args)
                self.assertEqual(rc, 0, err)
                self.assertEqual(err, "")
        # The listing opens what it lists: it names the broken one and fails.
        rc, out, err = self.down.run("databases")
        self.assertEqual(rc, 1, err)
        self.assertIn("cache", err)

    def test_verbose_adds_the_librarys_own_lines(self):
        rc, _, quiet = self.down.run("query", "cache", "SELECT 1")
        rc_v, _, verbose = self.down.run("-v", "query", "cache", "SELECT 1")
        self.assertEqual((rc, rc_v), (1, 1))
        self.assertEqual(len(quiet.splitlines()), 1, quiet)
        self.assertGreater(len(verbose.splitlines()), 1, verbose)
        # The closing line is the same, and still the last.
        self.assertEqual(verbose.splitlines()[-1], quiet.splitlines()[0])


def main():
    global DBHOST
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    args, rest = parser.parse_known_args()
    DBHOST = os.path.abspath(args.dbhost)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
