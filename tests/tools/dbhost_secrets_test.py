#!/usr/bin/env python3
"""No secret leaves dbhost: every command runs with -v on databases that have passwords (SQLite
with one in its configuration, the MariaDB and the Redis test servers' users) and with key files,
successes and failures alike, and then no password and no key appears in any output, in the log,
or in any file the runs wrote, in clear (as text, hexadecimal or base64) nor, for a password, in
its enciphered configuration form outside the configuration files meant to hold it and the output
of `dbhost password`, whose very job it is to print it.

The MariaDB and Redis parts run when scripts/test names their servers (TESSARK_TEST_MARIADB_*,
TESSARK_TEST_REDIS_*) and are skipped otherwise. Standard library only.

    python3 tests/tools/dbhost_secrets_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import base64
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

DBHOST = None
EXAMPLES = None
MARIADB = {n: os.environ.get("TESSARK_TEST_MARIADB_" + n, "") for n in ("HOST", "PORT", "USER", "PASSWORD")}
REDIS = {n: os.environ.get("TESSARK_TEST_REDIS_" + n, "") for n in ("HOST", "PORT", "PASSWORD")}
KEY_FILE_LEN = 32


def load(path):
    with open(path) as f:
        return json.load(f)


def save(path, value):
    with open(path, "w") as f:
        json.dump(value, f)


def forms(secret):
    """The ways a secret could be written out: as it is, in hexadecimal and in base64."""
    raw = secret if isinstance(secret, bytes) else secret.encode()
    out = {raw, raw.hex().encode(), raw.hex().upper().encode()}
    for enc in (base64.b64encode, base64.urlsafe_b64encode):
        text = enc(raw)
        out |= {text, text.rstrip(b"=")}
    # Too short to mean anything when found (a key file's bytes are random).
    return {f for f in out if len(f) >= 8}


class Secrets_Test(unittest.TestCase):
    """One configuration folder with the back ends at hand, one run per command line."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dbhost-secrets-test-")
        self.appdata = os.path.join(self.root, "appdata")
        self.component = os.path.join(self.appdata, "korvane", "tessark", "dbhost")
        self.confd = os.path.join(self.component, "conf", "database-conf.d")
        self.tmp = os.path.join(self.root, "tmp")
        os.makedirs(self.confd)
        os.makedirs(self.tmp)
        # Where each enciphered password may stand: the configuration files written below.
        self.config_files = set()
        self.runs = []  # (command line, stdout, stderr, whether stdout may hold an enciphered form)
        self.passwords = {}  # what -> clear text
        self.enciphered = {}  # what -> configuration form
        # The schema key file that --key-file hands over, owner-only like every key file.
        self.schema_key = os.path.join(self.root, "schema.key")
        with open(os.open(self.schema_key, os.O_WRONLY | os.O_CREAT, 0o600), "wb") as f:
            f.write(secrets.token_bytes(KEY_FILE_LEN))

    def tearDown(self):
        shutil.rmtree(self.root, ignore_errors=True)

    def env(self):
        env = dict(os.environ, APPDATA=self.appdata, COMPONENT="dbhost", TMPDIR=self.tmp)
        env.pop("LD_LIBRARY_PATH", None)
        # The servers' own settings are not dbhost's to see.
        for name in list(env):
            if name.startswith("TESSARK_TEST_") or name.startswith("REDISCLI_") or name == "MYSQL_PWD":
                del env[name]
        return env

    def dbhost(self, *args, stdin=None, records=None, expect=0, prints_enciphered=False):
        cmd = [DBHOST, "-v"] + (records or []) + list(args)
        proc = subprocess.run(cmd, input=stdin, capture_output=True, env=self.env(), timeout=300)
        self.runs.append((" ".join(args), proc.stdout, proc.stderr, prints_enciphered))
        if expect is not None:
            self.assertEqual(proc.returncode, expect, "dbhost %s:\n%s" % (" ".join(args), proc.stderr.decode(errors="replace")))
        return proc.stdout.decode(errors="replace")

    def encipher(self, what, password):
        """The configuration form of `password`, as `dbhost password` prints it."""
        self.passwords[what] = password
        form = self.dbhost("password", stdin=password.encode(), prints_enciphered=True).strip()
        self.assertTrue(form)
        self.assertNotIn(password, form)
        self.enciphered[what] = form
        return form

    def write_conf(self, name, settings):
        path = os.path.join(self.confd, name)
        with open(path, "w") as f:
            json.dump(settings, f)
        self.config_files.add(path)

    # --- the back ends ------------------------------------------------------------------

    def sqlite_records(self):
        """The example SQLite configuration, the inventory database with a password."""
        shutil.copytree(os.path.join(EXAMPLES, "dbhost", "conf"), os.path.join(self.component, "conf"),
                        dirs_exist_ok=True)
        shutil.copytree(os.path.join(EXAMPLES, "schema_updates"), os.path.join(self.component, "conf", "schema_updates"))
        with open(os.path.join(self.confd, "sqlite-inventory.conf")) as f:
            settings = json.load(f)
        settings["password"] = self.encipher("sqlite", "sqlite-" + secrets.token_hex(12))
        self.write_conf("sqlite-inventory.conf", settings)
        base = os.path.join(EXAMPLES, "dbhost")
        return ["-c", os.path.join(base, "connectors.json"), "-m", os.path.join(base, "metadatas.json"),
                "-d", os.path.join(base, "databases.json")]

    def mariadb_records(self, suffix):
        example = os.path.join(EXAMPLES, "dbhost", "mariadb")
        self.write_conf("connector.conf", load(os.path.join(example, "conf", "database-conf.d", "connector.conf")))
        shared = load(os.path.join(example, "conf", "database-conf.d", "mariadb.conf"))
        shared.update({"host": MARIADB["HOST"], "port": int(MARIADB["PORT"])})
        self.write_conf("mariadb.conf", shared)
        shutil.copytree(os.path.join(EXAMPLES, "schema_updates"), os.path.join(self.component, "conf", "schema_updates"),
                        dirs_exist_ok=True)
        records = load(os.path.join(example, "databases.json"))
        for record in records:
            record["name"] = "tessark_%s_%s" % (record["name"], suffix)
        path = os.path.join(self.root, "mariadb-databases.json")
        save(path, records)
        form = self.encipher("mariadb", MARIADB["PASSWORD"])
        for record in records:
            self.write_conf("mariadb-%s.conf" % record["name"], {"user": MARIADB["USER"], "password": form})
        return ["-c", os.path.join(example, "connectors.json"), "-m", os.path.join(EXAMPLES, "dbhost", "metadatas.json"),
                "-d", path], [r["name"] for r in records]

    def redis_records(self):
        example = os.path.join(EXAMPLES, "dbhost", "redis")
        for name in ("connector.conf", "redis-sessions.conf", "redis-cache.conf"):
            self.write_conf(name, load(os.path.join(example, "conf", "database-conf.d", name)))
        shared = load(os.path.join(example, "conf", "database-conf.d", "redis.conf"))
        shared.update({"host": REDIS["HOST"], "port": int(REDIS["PORT"]), "path": "11",
                       "password": self.encipher("redis", REDIS["PASSWORD"])})
        self.write_conf("redis.conf", shared)
        return ["-c", os.path.join(example, "connectors.json"), "-d", os.path.join(example, "databases.json")]

    # --- what every back end runs ---------------------------------------------------------

    def common(self, records, names, sql):
        backup = os.path.join(self.root, "backup")
        self.dbhost("databases", records=records)
        self.dbhost("databases", "--format", "json", records=records)
        self.dbhost("--key-file", self.schema_key, "databases", records=records)
        if sql:
            name = names[0]
            self.dbhost("exec", name, "INSERT INTO category(id, name) VALUES (1, 'tools')", records=records)
            self.dbhost("exec", name, "INSERT INTO category(id, name) VALUES (2, 'paint')", "--atomic", records=records)
            for fmt in ("json", "csv", "xml", "uof", "table"):
                self.dbhost("query", name, "SELECT id, name FROM category", "--format", fmt, records=records)
            self.dbhost("query", name, "SELECT name FROM category WHERE id = :id", "--bind", "id:int=1",
                        "--out", os.path.join(self.root, "out.json"), records=records)
            self.dbhost("query", name, "SELECT * FROM no_such_table", records=records, expect=1)
            self.dbhost("exec", name, "INSERT INTO nowhere VALUES (1)", records=records, expect=1)
        else:
            name = names[0]
            self.dbhost("kv", name, "set", "user:1", "alice", "--ttl", "3600", records=records)
            self.dbhost("kv", name, "get", "user:1", records=records)
            self.dbhost("kv", name, "get", "user:1", "--format", "json", records=records)
            self.dbhost("kv", name, "ttl", "user:1", records=records)
            self.dbhost("kv", name, "incr", "visits", "5", records=records)
            self.dbhost("kv", name, "scan", "*", "--format", "json", records=records)
            self.dbhost("kv", name, "scan", "2a", "--hex", records=records)
            self.dbhost("kv", name, "get", "missing", records=records, expect=1)
            self.dbhost("kv", name, "del", "user:1", records=records)
        self.dbhost("backup", "--to", backup, records=records)
        self.dbhost("verify", "--from", backup, records=records)
        self.dbhost("restore", "--from", backup, records=records)
        self.dbhost("backup", "--to", backup, "--catalog", os.path.join(self.root, "elsewhere.json"), records=records)
        self.dbhost("restore", "--from", backup, "--catalog", os.path.join(self.root, "elsewhere.json"),
                    records=records)
        self.dbhost("password", "--key-file", self.schema_key, stdin=b"another-" + secrets.token_hex(8).encode(),
                    prints_enciphered=True)
        self.dbhost("--version")
        self.dbhost("--help")
        for command in ("init", "databases", "query", "exec", "backup", "restore", "verify", "kv", "password"):
            self.dbhost(command, "--help")

    def wrong_password(self, what, conf, records, command):
        """A login the server refuses: the message says so and shows neither password."""
        settings = load(conf)
        settings["password"] = self.encipher(what + "-wrong", "wrong-" + secrets.token_hex(12))
        self.write_conf(os.path.basename(conf), settings)
        self.dbhost(*command, records=records, expect=1)

    # --- the checks ----------------------------------------------------------------------

    def check(self):
        keys = {"local key file": os.path.join(self.component, ".key"), "schema key file": self.schema_key}
        clear = {}
        for what, path in keys.items():
            with open(path, "rb") as f:
                clear[what] = forms(f.read())
        for what, password in self.passwords.items():
            clear["password of " + what] = forms(password)
        enciphered = {what: form.encode() for what, form in self.enciphered.items()}

        found = []
        for command, out, err, prints_enciphered in self.runs:
            for stream, text in (("stdout", out), ("stderr", err)):
                for what, shapes in clear.items():
                    if any(s in text for s in shapes):
                        found.append("%s of 'dbhost %s' shows the %s" % (stream, command, what))
                for what, form in enciphered.items():
                    if form in text and not (stream == "stdout" and prints_enciphered):
                        found.append("%s of 'dbhost %s' shows the configuration form of the %s password"
                                     % (stream, command, what))
        for base, _, names in os.walk(self.root):
            for name in names:
                path = os.path.join(base, name)
                if path in keys.values() or os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for what, shapes in clear.items():
                    if any(s in data for s in shapes):
                        found.append("%s holds the %s" % (os.path.relpath(path, self.root), what))
                if path not in self.config_files:
                    for what, form in enciphered.items():
                        if form in data:
                            found.append("%s holds the configuration form of the %s password"
                                         % (os.path.relpath(path, self.root), what))
        self.assertEqual(found, [])
        # The verbose runs said something: the check looked at real output.
        self.assertTrue(any(b"Registered database" in err for _, _, err, _ in self.runs))

    # --- the cases -----------------------------------------------------------------------

    def test_sqlite(self):
        records = self.sqlite_records()
        self.common(records, ["inventory"], sql=True)
        self.dbhost("init", "--sqlite", "starter", expect=None)
        self.dbhost("--key-file", os.path.join(self.root, "missing.key"), "databases", records=records, expect=1)
        self.check()

    def test_init_in_an_empty_folder(self):
        self.dbhost("init", "--sqlite", "starter")
        self.dbhost("databases")
        self.dbhost("query", "starter", "SELECT 1")
        self.encipher("starter", "starter-" + secrets.token_hex(12))
        self.check()

    @unittest.skipIf(not all(MARIADB.values()), "no MariaDB test server (scripts/test starts one)")
    def test_mariadb(self):
        records, names = self.mariadb_records(str(os.getpid()))
        try:
            self.common(records, names, sql=True)
            self.wrong_password("mariadb", os.path.join(self.confd, "mariadb-%s.conf" % names[0]), records,
                                ["query", names[0], "SELECT 1"])
        finally:
            form = self.enciphered["mariadb"]
            self.write_conf("mariadb-%s.conf" % names[0], {"user": MARIADB["USER"], "password": form})
            for name in names:
                self.dbhost("exec", name, "DROP DATABASE IF EXISTS `%s`" % name, records=records, expect=None)
        self.check()

    @unittest.skipIf(not all(REDIS.values()), "no Redis test server (scripts/test starts one)")
    def test_redis(self):
        records = self.redis_records()
        self.common(records, ["sessions"], sql=False)
        self.wrong_password("redis", os.path.join(self.confd, "redis.conf"), records,
                            ["kv", "sessions", "get", "user:1"])
        self.check()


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
