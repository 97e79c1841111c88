#!/usr/bin/env python3
"""dbhost against failures part-way: queries the back end stops in the middle, --out targets that
are not dbhost's to destroy, and backup sets that are not what their catalog says.

    python3 tests/tools/dbhost_data_safety_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dbhost_test  # noqa: E402  (the shared Host)

# The second row overflows: the back end stops the result after the first.
OVERFLOW_SQL = "SELECT abs(column1) AS v FROM (VALUES(1),(-9223372036854775807-1))"
ROW_MODES = ["rows", "orm_rows", "first_col", "rb_std", "rb_orm", "rb_orm_rows"]
# What each format can lay out of the row modes.
FORMATS = {"json": ROW_MODES, "xml": ROW_MODES, "csv": ["rows", "first_col"], "uof": ["rows", "first_col"]}


class Data_Safety_Test(unittest.TestCase):
    def setUp(self):
        self.host = dbhost_test.Host()
        self.host.fill(self)

    def tearDown(self):
        self.host.close()

    def path(self, name):
        return os.path.join(self.host.root, name)

    def fail_cleanly(self, args, text):
        rc, out, err = self.host.run(*args)
        self.assertEqual(rc, 1, "%s\nstdout: %s\nstderr: %s" % (args, out, err))
        self.assertIn(text, err, args)
        return out, err

    # --- a query the back end stops part-way ----------------------------------------------

    def test_fetch_error_fails_in_every_mode_and_format(self):
        for fmt, modes in FORMATS.items():
            for mode in modes:
                with self.subTest(format=fmt, mode=mode):
                    _, err = self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--mode", mode, "--format", fmt],
                                               "integer overflow")
                    self.assertEqual(len(err.strip().splitlines()), 1, err)
                    # With --out nothing is left behind, and what was there stays.
                    target = self.path("out-%s-%s" % (fmt, mode))
                    self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--mode", mode, "--format", fmt,
                                       "--out", target], "integer overflow")
                    self.assertFalse(os.path.exists(target))
                    with open(target, "w") as f:
                        f.write("earlier result\n")
                    self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--mode", mode, "--format", fmt,
                                       "--out", target], "integer overflow")
                    with open(target) as f:
                        self.assertEqual(f.read(), "earlier result\n")
        self.assertEqual(sorted(n for n in os.listdir(self.host.root) if n.startswith(".")), [])

    def test_count_statement_survives_a_trailing_comment_and_says_why_it_fails(self):
        out = self.host.ok(self, "query", "inventory", "SELECT id FROM item -- every item", "--mode", "rb_orm",
                           "--indent", "0")
        self.assertEqual(json.loads(out)["total"], 5)
        self.assertEqual(json.loads(self.host.ok(self, "query", "inventory", "SELECT id FROM item -- all",
                                                 "--mode", "total")), 5)
        # The rows run, the count of them cannot be built: the back end's reason is given.
        self.fail_cleanly(["query", "inventory", "SELECT id FROM item; -- all", "--mode", "rb_std"], "syntax error")

    # --- --out --------------------------------------------------------------------------

    def test_out_replaces_a_file_whole_and_keeps_links_and_devices(self):
        target = self.path("result.json")
        with open(target, "w") as f:
            f.write("old\n")
        os.chmod(target, 0o640)
        link = self.path("link.json")
        os.symlink(target, link)
        self.host.ok(self, "query", "inventory", "SELECT 1 AS one", "--out", link, "--indent", "0")
        # Written through the link into its target; the link is still a link; the mode is kept.
        self.assertTrue(os.path.islink(link))
        with open(target) as f:
            self.assertEqual(json.loads(f.read()), [[1]])
        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)

        # A failed query leaves link and target as they were.
        self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--out", link], "integer overflow")
        self.assertTrue(os.path.islink(link))
        with open(target) as f:
            self.assertEqual(json.loads(f.read()), [[1]])

        # Devices are written directly and never removed.
        self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--out", "/dev/null"], "integer overflow")
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.host.ok(self, "query", "inventory", "SELECT 1", "--out", "/dev/null")

        # So is a pipe: its reader gets the bytes, and the pipe stays after a failure.
        fifo = self.path("pipe")
        os.mkfifo(fifo)
        got = []

        def drain():
            with open(fifo) as f:
                got.append(f.read())

        reader = threading.Thread(target=drain)
        reader.start()
        self.host.ok(self, "query", "inventory", "SELECT 2 AS two", "--out", fifo, "--indent", "0")
        reader.join(60)
        self.assertEqual(json.loads(got[0]), [[2]])
        reader = threading.Thread(target=drain)
        reader.start()
        self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--out", fifo], "integer overflow")
        reader.join(60)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assertEqual([n for n in os.listdir(self.host.root) if n.startswith(".")], [])

    def test_out_replaces_regular_files_anywhere_and_takes_long_names(self):
        # A regular file under /dev (a memory file system) is a file like any other: replaced
        # whole on success, left as it was on failure, no transient file left behind.
        targets = [self.path("n" * 240 + ".json")]
        if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            shm = tempfile.mkdtemp(prefix="dbhost-out-", dir="/dev/shm")
            self.addCleanup(shutil.rmtree, shm, True)
            targets.append(os.path.join(shm, "result.json"))
        for target in targets:
            with self.subTest(target=target[:60]):
                folder = os.path.dirname(target)
                self.host.ok(self, "query", "inventory", "SELECT 1 AS one", "--out", target, "--indent", "0")
                with open(target) as f:
                    self.assertEqual(json.loads(f.read()), [[1]])
                inode = os.stat(target).st_ino
                self.fail_cleanly(["query", "inventory", OVERFLOW_SQL, "--out", target], "integer overflow")
                with open(target) as f:
                    self.assertEqual(json.loads(f.read()), [[1]])
                self.host.ok(self, "query", "inventory", "SELECT 2 AS two", "--out", target, "--indent", "0")
                with open(target) as f:
                    self.assertEqual(json.loads(f.read()), [[2]])
                self.assertNotEqual(os.stat(target).st_ino, inode, "replaced by a rename, not rewritten in place")
                self.assertEqual([n for n in os.listdir(folder) if n.startswith(".tessark-tmp")], [])

        # /dev/stdout stands for what the shell opened: written there, not replaced.
        captured = self.path("captured.json")
        with open(captured, "wb") as f:
            proc = subprocess.run([dbhost_test.DBHOST] + self.host.records +
                                  ["query", "inventory", "SELECT 3", "--out", "/dev/stdout", "--indent", "0"],
                                  stdout=f, stderr=subprocess.PIPE, env=self.host.env(), timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        with open(captured) as f:
            self.assertEqual(json.loads(f.read()), [[3]])

    # --- restore trusts nothing it finds ------------------------------------------------

    def backup(self):
        backup_dir = self.path("set")
        self.host.ok(self, "backup", "--to", backup_dir)
        return backup_dir, os.path.join(backup_dir, "dbs", "inventory.sqlite")

    def items(self):
        return json.loads(self.host.ok(self, "query", "inventory", "SELECT count(*) FROM item", "--mode", "first_val"))

    def test_restore_refuses_streams_that_are_not_the_catalogs(self):
        backup_dir, stream = self.backup()
        self.host.ok(self, "exec", "inventory", "DELETE FROM item")
        original = stream + ".orig"
        shutil.copy(stream, original)

        def another_database(path):
            os.unlink(path)
            with sqlite3.connect(path) as db:
                db.execute("CREATE TABLE item(id INTEGER PRIMARY KEY)")

        def fifo(path):
            os.unlink(path)
            os.mkfifo(path)

        def zero(path):
            os.unlink(path)
            os.symlink("/dev/zero", path)

        for what, spoil, text in [("another valid database", another_database, "does not match the catalog"),
                                  ("a FIFO", fifo, "is not a regular file"),
                                  ("a link to /dev/zero", zero, "is a symbolic link")]:
            with self.subTest(what):
                spoil(stream)
                self.fail_cleanly(["restore", "--from", backup_dir], text)
                self.assertEqual(self.items(), 0)
                os.unlink(stream)
                shutil.copy(original, stream)
        self.host.ok(self, "restore", "--from", backup_dir)
        self.assertEqual(self.items(), 5)

    def test_backup_sets_open_to_others_are_refused(self):
        backup_dir, _ = self.backup()
        dbs = os.path.join(backup_dir, "dbs")
        for what, spoil, mend, text in [
                ("set writable by others", lambda: os.chmod(backup_dir, 0o777), lambda: os.chmod(backup_dir, 0o700),
                 "is writable by group or others"),
                ("inner folder writable by the group", lambda: os.chmod(dbs, 0o770), lambda: os.chmod(dbs, 0o700),
                 "is writable by group or others"),
                ("inner folder a link elsewhere",
                 lambda: (os.rename(dbs, self.path("elsewhere")), os.symlink(self.path("elsewhere"), dbs)),
                 lambda: (os.unlink(dbs), os.rename(self.path("elsewhere"), dbs)), "is a symbolic link")]:
            with self.subTest(what):
                spoil()
                self.fail_cleanly(["backup", "--to", backup_dir], text)
                self.fail_cleanly(["restore", "--from", backup_dir], text)
                mend()
        self.host.ok(self, "restore", "--from", backup_dir)

    def test_stale_temporaries_of_a_dead_run_are_removed(self):
        backup_dir, _ = self.backup()
        inventory = json.loads(self.host.ok(self, "databases", "--format", "json"))
        live = [d for d in inventory if d["name"] == "inventory"][0]["location"]
        pid = os.fork()
        if pid == 0:
            os._exit(0)
        os.waitpid(pid, 0)
        stale = [os.path.join(backup_dir, "dbs", ".tessark-tmp.%d.inventory.sqlite.AbCdEf" % pid),
                 os.path.join(backup_dir, ".tessark-tmp.%d.catalog.json.AbCdEf" % pid),
                 os.path.join(os.path.dirname(live), ".tessark-tmp.%d.sqlite.AbCdEf" % pid),
                 os.path.join(os.path.dirname(live), ".tessark-tmp.%d.sqlite.AbCdEf-journal" % pid)]
        mine = os.path.join(backup_dir, "dbs", ".tessark-tmp.%d.inventory.sqlite.AbCdEf" % os.getpid())
        for path in stale + [mine]:
            with open(path, "w") as f:
                f.write("left over")
        self.host.ok(self, "backup", "--to", backup_dir)
        for path in stale:
            self.assertFalse(os.path.exists(path), path)
        self.assertTrue(os.path.exists(mine))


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
