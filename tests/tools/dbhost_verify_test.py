#!/usr/bin/env python3
"""dbhost verify on backup sets of every kind of back end, and each connector's own check of its
streams (the plug-in's _tessark_connector_check_backup, called here on private copies): a sound
stream passes, a cut-off, altered or forged one is refused with the reason.

SQLite always runs; the MariaDB and Redis parts need the servers of scripts/servers.sh
(TESSARK_TEST_MARIADB_*, TESSARK_TEST_REDIS_*) and are skipped otherwise. The checks are called
through ctypes, which an AddressSanitizer build cannot load into Python: they are skipped there
(dbhost verify still runs them).

    python3 tests/tools/dbhost_verify_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import ctypes
import glob
import hashlib
import json
import os
import secrets
import sys
import tempfile
import unittest

import dbhost_test
from dbhost_test import Host

MARIADB = {n: os.environ.get("TESSARK_TEST_MARIADB_" + n, "") for n in ("HOST", "PORT", "USER", "PASSWORD")}
REDIS = {n: os.environ.get("TESSARK_TEST_REDIS_" + n, "") for n in ("HOST", "PORT", "PASSWORD")}
SANITIZED = os.environ.get("TESSARK_TEST_SANITIZED", "")
# A logical database of the shared Redis server that no other test uses.
REDIS_DB = "13"


def load(path):
    with open(path) as f:
        return json.load(f)


def save(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def plugin(kind):
    """The connector plug-in of the build tree, as dbhost finds it (lib/ beside bin/)."""
    return os.path.join(os.path.dirname(os.path.dirname(dbhost_test.DBHOST)), "lib", "libdatabase_%s.so" % kind)


def flip(data, at):
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


class Verify_Test(unittest.TestCase):
    def setUp(self):
        self.host = Host()
        self.set = os.path.join(self.host.root, "set")
        self.confd = os.path.join(self.host.component_dir, "conf", "database-conf.d")

    def tearDown(self):
        self.host.close()

    def encipher(self, password):
        return self.host.ok(self, "password", records=False, stdin=password.encode()).strip()

    def verify(self, records):
        self.host.records = records
        rc, out, err = self.host.run("verify", "--from", self.set)
        return rc, out.splitlines(), err

    def stream(self, pattern):
        found = glob.glob(os.path.join(self.set, "dbs", pattern))
        self.assertEqual(len(found), 1, found)
        with open(found[0], "rb") as f:
            return f.read()

    def check(self, kind, data):
        """The plug-in's check of `data` as a file: (result, message)."""
        lib = ctypes.CDLL(plugin(kind))
        fn = lib._tessark_connector_check_backup
        fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong]
        fn.restype = ctypes.c_int
        with tempfile.NamedTemporaryFile(dir=self.host.root) as f:
            f.write(data)
            f.flush()
            message = ctypes.create_string_buffer(512)
            result = fn(f.name.encode(), message, len(message))
        return result, message.value.decode("utf-8", "replace")

    def expect_checks(self, kind, good, summary, damaged):
        """The sound stream passes with `summary` in its message; each damaged form is refused
        (0) with its reason."""
        if SANITIZED:
            return
        self.assertEqual(self.check(kind, good), (1, summary))
        for what, data, reason in damaged:
            with self.subTest(kind=kind, case=what):
                result, message = self.check(kind, data)
                self.assertEqual(result, 0, message)
                self.assertIn(reason, message)

    def test_every_connector_exports_the_check(self):
        if SANITIZED:
            self.skipTest("an AddressSanitizer build cannot be loaded into Python")
        for kind in ("sqlite", "mysql", "redis"):
            with self.subTest(kind=kind):
                lib = ctypes.CDLL(plugin(kind))
                self.assertTrue(hasattr(lib, "_tessark_connector_check_backup"))
                fn = lib._tessark_connector_check_backup
                fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong]
                fn.restype = ctypes.c_int
                message = ctypes.create_string_buffer(64)
                missing = os.path.join(self.host.root, "missing").encode()
                self.assertEqual(fn(missing, message, len(message)), -1)
                self.assertIn(b"No such file", message.value)

    def test_sqlite(self):
        self.host.fill(self)
        self.host.ok(self, "backup", "--to", self.set)
        rc, lines, err = self.verify(self.host.records)
        self.assertEqual(rc, 0, err)
        self.assertRegex(lines[1], r"^inventory \(sqlite\): ok, \d+ bytes, SHA-256 matches, integrity check passed$")
        good = self.stream("*.sqlite")
        page = int.from_bytes(good[16:18], "big")
        self.expect_checks("sqlite", good, "", [
            ("empty", b"", "the backup is too short to be a database"),
            ("cut short", good[:-100], "the backup is truncated"),
            ("cut to its first page", good[:page], "the backup is truncated"),
            ("not a database", b"x" * len(good), "the backup is not a database"),
        ])

    @unittest.skipIf(not all(MARIADB.values()), "no MariaDB test server (scripts/servers.sh starts one)")
    def test_mariadb(self):
        example = os.path.join(dbhost_test.EXAMPLES, "dbhost", "mariadb")
        for name in os.listdir(self.confd):
            os.unlink(os.path.join(self.confd, name))
        save(os.path.join(self.confd, "connector.conf"), load(os.path.join(example, "conf", "database-conf.d", "connector.conf")))
        shared = load(os.path.join(example, "conf", "database-conf.d", "mariadb.conf"))
        shared.update({"host": MARIADB["HOST"], "port": int(MARIADB["PORT"])})
        save(os.path.join(self.confd, "mariadb.conf"), shared)
        records = load(os.path.join(example, "databases.json"))
        for record in records:
            record["name"] = "tessark_verify_%s_%d" % (record["name"], os.getpid())
        databases = os.path.join(self.host.root, "mariadb-databases.json")
        save(databases, records)
        form = self.encipher(MARIADB["PASSWORD"])
        for record in records:
            save(os.path.join(self.confd, "mariadb-%s.conf" % record["name"]), {"user": MARIADB["USER"], "password": form})
        self.host.records = ["-c", os.path.join(example, "connectors.json"),
                             "-m", os.path.join(dbhost_test.EXAMPLES, "dbhost", "metadatas.json"), "-d", databases]
        inventory = records[0]["name"]
        try:
            self.host.ok(self, "exec", inventory, "INSERT INTO category(id, name, description) VALUES "
                                                  "(1, 'tools', 'Hand tools'), (2, 'paint', 'Paint')")
            self.host.ok(self, "backup", "--to", self.set)
            rc, lines, err = self.verify(self.host.records)
            self.assertEqual(rc, 0, err)
            line = [l for l in lines if l.startswith(inventory + " ")][0]
            self.assertRegex(line, r"^%s \(mysql\): ok, \d+ bytes, SHA-256 matches, integrity check passed "
                                   r"\(tables \d+ sequences 0 views 0 triggers 0 routines 0 events 0 rows [1-9]\d*\)$"
                             % inventory)
            good = self.stream(inventory + ".sql")
            body, trailer = good[:good.rindex(b"\n", 0, len(good) - 1) + 1], good[good.rindex(b"\n", 0, len(good) - 1) + 1:]
            summary = trailer[len(b"-- end of dump: "):trailer.index(b" largest ")].decode()

            def signed(text):
                """A body with a trailer whose digest matches it: only the statements can tell."""
                return text + trailer[:trailer.index(b" sha256 ") + 8] + hashlib.sha256(text).hexdigest().encode() + b"\n"

            at = body.index(b"'Hand tools'")
            self.expect_checks("mysql", good, summary, [
                ("cut short", good[:len(good) // 2], "the backup is truncated"),
                ("without its trailer", body, "the backup is truncated"),
                ("a byte altered", flip(good, at + 1), "the backup is damaged (checksum mismatch)"),
                ("a statement added and signed", signed(body + b"DROP DATABASE mysql;\n"), "the backup is refused"),
                ("rows for a table it does not define", signed(body + b"INSERT INTO `nowhere` (`a`) VALUES\n(1);\n"),
                 "which the backup does not define"),
                ("another file", b"-- some other dump\n" + body, "not a dump of this connector"),
                ("empty", b"", "not a dump of this connector"),
            ])
        finally:
            for record in records:
                self.host.run("exec", record["name"], "DROP DATABASE IF EXISTS `%s`" % record["name"])

    @unittest.skipIf(not all(REDIS.values()), "no Redis test server (scripts/servers.sh starts one)")
    def test_redis(self):
        example = os.path.join(dbhost_test.EXAMPLES, "dbhost", "redis")
        for name in os.listdir(self.confd):
            os.unlink(os.path.join(self.confd, name))
        for name in ("connector.conf", "redis-sessions.conf", "redis-cache.conf"):
            save(os.path.join(self.confd, name), load(os.path.join(example, "conf", "database-conf.d", name)))
        shared = load(os.path.join(example, "conf", "database-conf.d", "redis.conf"))
        shared.update({"host": REDIS["HOST"], "port": int(REDIS["PORT"]), "path": REDIS_DB,
                       "password": self.encipher(REDIS["PASSWORD"])})
        save(os.path.join(self.confd, "redis.conf"), shared)
        self.host.records = ["-c", os.path.join(example, "connectors.json"), "-d", os.path.join(example, "databases.json")]
        # A value the server keeps as it is (a repeated one it would compress), to alter a byte of.
        value = secrets.token_hex(150)
        keys = {"user:1": "alice", "user:2": "bob", "visits": value}
        try:
            for key, value in keys.items():
                self.host.ok(self, "kv", "sessions", "set", key, value)
            self.host.ok(self, "backup", "--to", self.set)
            rc, lines, err = self.verify(self.host.records)
            self.assertEqual(rc, 0, err)
            self.assertIn("sessions (redis): ok, ", out_line(lines, "sessions"))
            self.assertRegex(out_line(lines, "sessions"), r"SHA-256 matches, integrity check passed \(3 keys\)$")
            good = self.stream("sessions.redis")
            at = good.index(value.encode())
            self.expect_checks("redis", good, "3 keys", [
                ("cut short", good[:-3], "the backup stream is cut short"),
                ("without its end record", good[:-9], "the backup stream is cut short"),
                ("a value's byte altered", flip(good, at + 100), "fails its checksum"),
                ("its count altered", good[:-8] + (4).to_bytes(8, "little"), "its key count does not match"),
                ("a record of no kind", good[:-9] + b"Z" + good[-8:], "the backup stream is damaged"),
                ("another file", b"TESSARK-REDIS-BACKUP 9\n" + good[23:], "not a Redis backup stream"),
                ("empty", b"", "not a Redis backup stream"),
            ])
        finally:
            for key in keys:
                self.host.run("kv", "sessions", "del", key)


def out_line(lines, name):
    found = [l for l in lines if l.startswith(name + " ")]
    return found[0] if found else ""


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
