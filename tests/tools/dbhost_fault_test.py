#!/usr/bin/env python3
"""dbhost backups against faults: a file system that fills up, a backup folder that turns read-only,
and dbhost killed (SIGKILL) in the middle of a backup. Each time the earlier backup set, streams
and catalog, must stay byte for byte as it was and restore, and nothing may be left behind that a
later backup trips over.

A full file system is a small tmpfs where this process may mount one (root with the capability),
and a file-size limit (RLIMIT_FSIZE, SIGXFSZ ignored) everywhere; a read-only folder is a tmpfs
remounted read-only, or a folder without write permission for a user other than root.

    python3 tests/tools/dbhost_fault_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import hashlib
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbhost_mariadb_test  # noqa: E402  (its server and rows)
import dbhost_test  # noqa: E402  (the shared Host)

TRANSIENT = ".tessark-tmp."


def can_mount():
    """Whether this process may mount a tmpfs (tried on a throw-away folder)."""
    probe = tempfile.mkdtemp(prefix="dbhost-fault-probe-")
    try:
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", probe],
                          capture_output=True).returncode != 0:
            return False
        subprocess.run(["umount", probe], capture_output=True)
        return True
    except OSError:
        return False
    finally:
        os.rmdir(probe)


MOUNT = None  # set in main(): whether a tmpfs can be mounted here


def snapshot(folder):
    """Every file under `folder` with the SHA-256 of its bytes."""
    out = {}
    for base, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(base, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return out


def transients(*folders):
    found = []
    for folder in folders:
        for base, _, names in os.walk(folder):
            found += [os.path.join(base, n) for n in names if n.startswith(TRANSIENT)]
    return found


class SQLite_Host(dbhost_test.Host):
    """The example SQLite configuration: the inventory database, in a file of the data folder."""

    db = "inventory"
    rows_per_megabyte = 16

    def data_dirs(self):
        return [os.path.join(self.component_dir, "data")]

    def items(self, test):
        return json.loads(self.ok(test, "query", self.db, "SELECT count(*) FROM item", "--mode", "first_val"))

    def fillers(self, test):
        return json.loads(self.ok(test, "query", self.db, "SELECT count(*) FROM filler", "--mode", "first_val"))

    def wipe(self, test):
        self.ok(test, "exec", self.db, "DELETE FROM item")

    def drop_one(self, test):
        self.ok(test, "exec", self.db, "DELETE FROM item WHERE id = 5")

    def grow(self, test, megabytes):
        """Makes the inventory database `megabytes` larger, in rows that do not compress."""
        self.ok(test, "exec", self.db,
                "CREATE TABLE IF NOT EXISTS filler(b BLOB);"
                "INSERT INTO filler SELECT randomblob(65536) FROM "
                "(WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) SELECT i FROM n)"
                % (self.rows_per_megabyte * megabytes))
        # Into the database file now, so that no later run of dbhost has to write it there.
        self.ok(test, "query", self.db, "PRAGMA wal_checkpoint(TRUNCATE)")

    def shrink(self, test):
        self.ok(test, "exec", self.db, "DROP TABLE IF EXISTS filler")
        self.ok(test, "exec", self.db, "VACUUM")

    def pace_backups(self):
        """A paced copy, one page at a time: a backup long enough to be caught in the middle."""
        conf = os.path.join(self.component_dir, "conf", "database-conf.d", "sqlite.conf")
        with open(conf) as f:
            settings = json.load(f)
        settings.update({"backup-pages-number": 1, "backup-sleep-msec": 1})
        with open(conf, "w") as f:
            json.dump(settings, f)


class MariaDB_Host(SQLite_Host):
    """The example MariaDB configuration pointed at the test server of scripts/test, with database
    names of this process."""

    rows_per_megabyte = 1024

    def __init__(self):
        dbhost_test.Host.__init__(self)
        server = dbhost_mariadb_test.SERVER
        example = os.path.join(dbhost_test.EXAMPLES, "dbhost", "mariadb")
        confd = os.path.join(self.component_dir, "conf", "database-conf.d")
        shutil.rmtree(confd)
        os.makedirs(confd)
        shutil.copy(os.path.join(example, "conf", "database-conf.d", "connector.conf"), confd)
        with open(os.path.join(example, "conf", "database-conf.d", "mariadb.conf")) as f:
            shared = json.load(f)
        shared.update({"host": server["HOST"], "port": int(server["PORT"])})
        with open(os.path.join(confd, "mariadb.conf"), "w") as f:
            json.dump(shared, f)
        with open(os.path.join(example, "databases.json")) as f:
            records = json.load(f)
        for record in records:
            record["name"] = "tessark_fault_%s_%d" % (record["name"], os.getpid())
        self.names = [r["name"] for r in records]
        self.db = self.names[0]
        databases = os.path.join(self.root, "databases.json")
        with open(databases, "w") as f:
            json.dump(records, f)
        self.records = ["-c", os.path.join(example, "connectors.json"),
                        "-m", os.path.join(dbhost_test.EXAMPLES, "dbhost", "metadatas.json"), "-d", databases]
        rc, form, err = self.run("password", records=False, stdin=server["PASSWORD"].encode())
        assert rc == 0, err
        for name in self.names:
            with open(os.path.join(confd, "mariadb-%s.conf" % name), "w") as f:
                json.dump({"user": server["USER"], "password": form.strip()}, f)

    def fill(self, test):
        self.ok(test, "exec", self.db, dbhost_mariadb_test.FILL_SQL)

    def close(self):
        for name in self.names:
            self.run("exec", name, "DROP DATABASE IF EXISTS `%s`" % name)
        dbhost_test.Host.close(self)

    def data_dirs(self):
        return []

    def grow(self, test, megabytes):
        # Hash text, which neither the server nor the dump can squeeze: 1 KiB a row.
        self.ok(test, "exec", self.db,
                "CREATE TABLE IF NOT EXISTS filler(b TEXT);"
                "INSERT INTO filler SELECT CONCAT(SHA2(seq, 512), SHA2(seq + 1, 512), SHA2(seq + 2, 512), "
                "SHA2(seq + 3, 512), SHA2(seq + 4, 512), SHA2(seq + 5, 512), SHA2(seq + 6, 512), "
                "SHA2(seq + 7, 512)) FROM seq_1_to_%d" % (self.rows_per_megabyte * megabytes))

    def shrink(self, test):
        self.ok(test, "exec", self.db, "DROP TABLE IF EXISTS filler")

    def pace_backups(self):
        pass


class Redis_Host(SQLite_Host):
    """The example Redis configuration on a logical database of its own on the shared test server:
    "sessions" takes part in backups; items are keys "item:N", filler keys "filler:N" of random
    bytes (which the server's dumps cannot compress)."""

    rows_per_megabyte = 16
    number = "12"

    def __init__(self):
        dbhost_test.Host.__init__(self)
        example = os.path.join(dbhost_test.EXAMPLES, "dbhost", "redis")
        conf = os.path.join(self.component_dir, "conf")
        shutil.rmtree(conf)
        shutil.copytree(os.path.join(example, "conf"), conf)
        self.records = ["-c", os.path.join(example, "connectors.json"), "-d", os.path.join(example, "databases.json")]
        rc, form, err = self.run("password", records=False, stdin=os.environ["TESSARK_TEST_REDIS_PASSWORD"].encode())
        assert rc == 0, err
        with open(os.path.join(conf, "database-conf.d", "redis.conf")) as f:
            shared = json.load(f)
        shared.update({"port": int(os.environ["TESSARK_TEST_REDIS_PORT"]), "path": self.number,
                       "password": form.strip()})
        with open(os.path.join(conf, "database-conf.d", "redis.conf"), "w") as f:
            json.dump(shared, f)
        self.db = "sessions"
        self.cli("FLUSHDB")

    def cli(self, *args, stdin=None):
        env = dict(os.environ, REDISCLI_AUTH=os.environ["TESSARK_TEST_REDIS_PASSWORD"])
        proc = subprocess.run(["redis-cli", "-h", "127.0.0.1", "-p", os.environ["TESSARK_TEST_REDIS_PORT"],
                               "-n", self.number] + list(args), input=stdin, capture_output=True, env=env, timeout=120)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout

    def close(self):
        self.cli("FLUSHDB")
        dbhost_test.Host.close(self)

    def keys(self, test, pattern):
        return [k for k in self.ok(test, "kv", self.db, "scan", pattern).splitlines() if k]

    def fill(self, test):
        for n in range(1, 6):
            self.ok(test, "kv", self.db, "set", "item:%d" % n, "value %d" % n)

    def items(self, test):
        return len(self.keys(test, "item:*"))

    def fillers(self, test):
        return len(self.keys(test, "filler:*"))

    def wipe(self, test):
        for key in self.keys(test, "item:*"):
            self.ok(test, "kv", self.db, "del", key)

    def drop_one(self, test):
        self.ok(test, "kv", self.db, "del", "item:5")

    def data_dirs(self):
        return []

    def grow(self, test, megabytes):
        start = len(self.keys(test, "filler:*"))
        pipe = b""
        for n in range(start, start + self.rows_per_megabyte * megabytes):
            key = b"sessions-filler:%d" % n
            value = os.urandom(65536)
            pipe += b"*3\r\n$3\r\nSET\r\n$%d\r\n%s\r\n$%d\r\n%s\r\n" % (len(key), key, len(value), value)
        self.cli("--pipe", stdin=pipe)

    def shrink(self, test):
        for key in self.keys(test, "filler:*"):
            self.ok(test, "kv", self.db, "del", key)

    def pace_backups(self):
        pass


class Fault_Cases:
    """The cases, for the back end that the subclass's host names."""

    Host = None

    def setUp(self):
        self.host = self.Host()
        self.host.fill(self)
        self.db = self.host.db
        self.mounts = []

    def tearDown(self):
        for m in reversed(self.mounts):
            subprocess.run(["umount", "-l", m], capture_output=True)
        self.host.close()

    def path(self, *names):
        return os.path.join(self.host.root, *names)

    def mount_tmpfs(self, folder, size):
        os.makedirs(folder, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%s,mode=0700" % size, "tmpfs", folder], check=True)
        self.mounts.append(folder)

    def items(self):
        return self.host.items(self)

    def grow(self, megabytes):
        self.host.grow(self, megabytes)

    def run_limited(self, limit, *args):
        """dbhost with files limited to `limit` bytes: a write past it fails with EFBIG."""
        def limit_files():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        cmd = [dbhost_test.DBHOST] + self.host.records + list(args)
        proc = subprocess.run(cmd, capture_output=True, env=self.host.env(), timeout=120, preexec_fn=limit_files)
        return proc.returncode, proc.stdout.decode(), proc.stderr.decode()

    def expect_failed_backup(self, result, backup_dir, before, reasons):
        """Failed, saying why (one of `reasons`), and the earlier set as it was."""
        rc, out, err = result
        self.assertEqual(rc, 1, "stdout: %s\nstderr: %s" % (out, err))
        self.assertIn("the earlier backup set is unchanged", err)
        self.assertTrue(any(r in err for r in reasons), err)
        self.assertNotIn("backed up", out)
        self.assertEqual(snapshot(backup_dir), before)

    def expect_restores_the_earlier_set(self, backup_dir, items):
        """The earlier set brings back the database as it was when that set was taken."""
        self.host.wipe(self)
        self.host.ok(self, "restore", "--from", backup_dir)
        self.assertEqual(self.items(), items)
        self.host.ok(self, "verify", "--from", backup_dir)

    # --- a full file system ------------------------------------------------------------

    def full_file_system(self, size, reason):
        """A backup that outgrows its room fails, says why and leaves the earlier set; once there
        is room again the next backup into the same folder succeeds."""
        backup_dir = self.path("full", "set")
        if size:
            self.mount_tmpfs(os.path.dirname(backup_dir), size)
        self.host.ok(self, "backup", "--to", backup_dir)
        before = snapshot(backup_dir)
        items = self.items()
        self.grow(4)
        if size:
            result = self.host.run("backup", "--to", backup_dir)
        else:
            largest = max(os.path.getsize(os.path.join(backup_dir, p)) for p in before)
            result = self.run_limited(largest * 2, "backup", "--to", backup_dir)
        self.expect_failed_backup(result, backup_dir, before, reason)
        self.assertEqual(transients(backup_dir), [])
        self.expect_restores_the_earlier_set(backup_dir, items)
        self.host.shrink(self)
        self.host.drop_one(self)
        self.host.ok(self, "backup", "--to", backup_dir)
        self.assertEqual(transients(backup_dir), [])
        self.host.wipe(self)
        self.host.ok(self, "restore", "--from", backup_dir)
        self.assertEqual(self.items(), items - 1)

    def test_backup_into_a_full_tmpfs_keeps_the_earlier_set(self):
        if not MOUNT:
            self.skipTest("no tmpfs can be mounted here (the file-size limit case stands in)")
        self.full_file_system("2m", ("No space left on device", "database or disk is full"))

    def test_backup_past_the_file_size_limit_keeps_the_earlier_set(self):
        self.full_file_system(None, ("File too large",))

    # --- a read-only folder ------------------------------------------------------------

    def test_backup_into_a_read_only_folder_keeps_the_earlier_set(self):
        if not MOUNT and os.geteuid() == 0:
            self.skipTest("root writes through permissions and no tmpfs can be mounted here")
        folder = self.path("ro")
        backup_dir = os.path.join(folder, "set")
        if MOUNT:
            self.mount_tmpfs(folder, "16m")
        self.host.ok(self, "backup", "--to", backup_dir)
        before = snapshot(backup_dir)
        items = self.items()
        self.host.drop_one(self)
        if MOUNT:
            subprocess.run(["mount", "-o", "remount,ro", folder], check=True)
            reason = ("Read-only file system",)
        else:
            for base, dirs, _ in os.walk(backup_dir):
                for d in dirs:
                    os.chmod(os.path.join(base, d), 0o500)
            os.chmod(backup_dir, 0o500)
            reason = ("Permission denied",)
        self.expect_failed_backup(self.host.run("backup", "--to", backup_dir), backup_dir, before, reason)
        # The set on read-only media still restores.
        self.expect_restores_the_earlier_set(backup_dir, items)

    # --- dbhost killed in the middle of a backup ---------------------------------------

    def test_dbhost_killed_mid_backup_leaves_the_earlier_set_restorable(self):
        self.host.pace_backups()
        backup_dir = self.path("set")
        self.host.ok(self, "backup", "--to", backup_dir)
        before = snapshot(backup_dir)
        items = self.items()
        self.grow(8)
        data_dirs = self.host.data_dirs()

        kills = 0
        for _ in range(3):
            proc = subprocess.Popen([dbhost_test.DBHOST] + self.host.records + ["backup", "--to", backup_dir],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=self.host.env())
            # Killed once the stream of the new set is being written.
            for _ in range(6000):
                if transients(backup_dir) or proc.poll() is not None:
                    break
                time.sleep(0.01)
            if proc.poll() is None:
                proc.send_signal(signal.SIGKILL)
                kills += 1
            proc.wait()
            self.assertEqual({k: v for k, v in snapshot(backup_dir).items() if TRANSIENT not in k}, before)
        self.assertGreater(kills, 0, "the backup always ended before it could be killed")

        # Left-overs of the dead runs do not disturb a restore, which removes them.
        self.expect_restores_the_earlier_set(backup_dir, items)
        self.assertEqual(transients(backup_dir, *data_dirs), [])
        # Nor the next backup, which succeeds and restores what it took.
        self.grow(8)
        self.host.drop_one(self)
        self.host.ok(self, "backup", "--to", backup_dir)
        self.assertEqual(transients(backup_dir, *data_dirs), [])
        self.assertNotEqual(snapshot(backup_dir), before)
        self.host.wipe(self)
        self.host.ok(self, "restore", "--from", backup_dir)
        self.assertEqual(self.items(), items - 1)
        self.assertEqual(self.host.fillers(self), 8 * self.host.rows_per_megabyte)


class SQLite_Fault_Test(Fault_Cases, unittest.TestCase):
    Host = SQLite_Host


@unittest.skipIf(dbhost_mariadb_test.MISSING, "no MariaDB test server (scripts/test starts one)")
class MariaDB_Fault_Test(Fault_Cases, unittest.TestCase):
    Host = MariaDB_Host


@unittest.skipIf(not os.environ.get("TESSARK_TEST_REDIS_PORT") or not shutil.which("redis-cli"),
                 "no Redis test server (scripts/test starts one)")
class Redis_Fault_Test(Fault_Cases, unittest.TestCase):
    Host = Redis_Host


def main():
    global MOUNT
    parser = argparse.ArgumentParser()
    parser.add_argument("--dbhost", required=True)
    parser.add_argument("--examples", required=True)
    args, rest = parser.parse_known_args()
    dbhost_test.DBHOST = os.path.abspath(args.dbhost)
    dbhost_test.EXAMPLES = os.path.abspath(args.examples)
    MOUNT = can_mount()
    if not MOUNT:
        print("dbhost_fault_test: no tmpfs can be mounted here; the file-size limit stands in for a full disk")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
