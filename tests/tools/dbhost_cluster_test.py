#!/usr/bin/env python3
"""Runs the built dbhost against the Galera cluster of scripts/test: a record listing several
servers, conflicting writes through two nodes, and the first connects of two dbhost processes
through two nodes.

scripts/test starts the cluster and names it in TESSARK_TEST_GALERA_*; without those the tests
are skipped with a message. Standard library only.

    python3 tests/tools/dbhost_cluster_test.py --dbhost build/bin/dbhost --examples examples
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

DBHOST = None
EXAMPLES = None
CLUSTER = {name: os.environ.get("TESSARK_TEST_GALERA_" + name, "")
           for name in ("HOST", "HOSTS", "PORTS", "USER", "PASSWORD")}
MISSING = [name for name, value in CLUSTER.items() if not value]


@unittest.skipIf(MISSING, "no Galera test cluster (%s not set; scripts/test starts one)" % ", ".join(
    "TESSARK_TEST_GALERA_" + m for m in MISSING))
class Dbhost_Cluster_Test(unittest.TestCase):
    """dbhost configurations on the cluster, each in a folder of its own."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="dbhost-cluster-test-")
        self.ports = CLUSTER["PORTS"].split()
        self.name = "tessark_cluster_%d" % os.getpid()
        self.hosts = []

    def tearDown(self):
        for appdata in self.hosts:
            self.run_dbhost(appdata, "exec", self.name, "DROP DATABASE IF EXISTS `%s`" % self.name)
            break
        shutil.rmtree(self.root, ignore_errors=True)

    def host(self, host, port=None, name=None, schema=True):
        """A configuration folder whose database `name` is reached through `host` (and `port`)."""
        appdata = tempfile.mkdtemp(prefix="appdata", dir=self.root)
        conf = os.path.join(appdata, "korvane", "tessark", "dbhost", "conf")
        confd = os.path.join(conf, "database-conf.d")
        os.makedirs(confd)
        shutil.copytree(os.path.join(EXAMPLES, "schema_updates"), os.path.join(conf, "schema_updates"))
        example = os.path.join(EXAMPLES, "dbhost", "mariadb")
        shutil.copy(os.path.join(example, "conf", "database-conf.d", "connector.conf"), confd)
        # Enciphered with this folder's own key file.
        form = self.run_dbhost(appdata, "password", records=False, stdin=CLUSTER["PASSWORD"].encode())[1].strip()
        settings = {"connector": "mysql", "host": host, "user": CLUSTER["USER"], "password": form,
                    "connect-timeout": 30, "table-names": {"audit_log": "audit_log"}}
        if port is not None:
            settings["port"] = int(port)
        with open(os.path.join(confd, "mariadb.conf"), "w") as f:
            json.dump(settings, f)
        args = "-c mysql -m inventory" if schema else "-c mysql"
        with open(os.path.join(appdata, "databases.json"), "w") as f:
            json.dump([{"name": name or self.name, "dll": "database", "init": "_make_Database_Registrar",
                        "args": args}], f)
        self.hosts.append(appdata)
        return appdata

    def command(self, appdata, *args, records=True):
        records_args = ["-c", os.path.join(EXAMPLES, "dbhost", "mariadb", "connectors.json"),
                        "-m", os.path.join(EXAMPLES, "dbhost", "metadatas.json"),
                        "-d", os.path.join(appdata, "databases.json")] if records else []
        env = dict(os.environ, APPDATA=appdata, COMPONENT="dbhost")
        env.pop("LD_LIBRARY_PATH", None)
        return [DBHOST] + records_args + list(args), env

    def run_dbhost(self, appdata, *args, records=True, stdin=None):
        cmd, env = self.command(appdata, *args, records=records)
        proc = subprocess.run(cmd, input=stdin, capture_output=True, env=env, timeout=300)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    def ok(self, appdata, *args):
        rc, out, err = self.run_dbhost(appdata, *args)
        self.assertEqual(rc, 0, "dbhost %s failed:\n%s" % (" ".join(args), err))
        return out

    def node(self, n):
        return "%s:%s" % (CLUSTER["HOST"], self.ports[n - 1])

    def test_databases_shows_every_server_of_the_list_with_its_port(self):
        # The last entry has no port of its own: the record's applies to it.
        listed = "%s,%s , %s" % (self.node(1), self.node(2), CLUSTER["HOST"])
        appdata = self.host(listed, port=self.ports[2])
        shown = json.loads(self.ok(appdata, "databases", "--format", "json"))[0]
        self.assertEqual(shown["location"], "%s,%s,%s" % (self.node(1), self.node(2), self.node(3)))
        self.assertEqual(shown["schema"]["stored_revision"], 3)
        self.assertIn("location:  %s,%s,%s" % (self.node(1), self.node(2), self.node(3)),
                      self.ok(appdata, "databases"))

    def test_exec_reports_a_write_that_lost_to_another_nodes_as_a_conflict(self):
        first, second = self.host(self.node(1), schema=False), self.host(self.node(2), schema=False)
        self.ok(first, "exec", self.name, "CREATE TABLE t(id INT PRIMARY KEY, v INT) ENGINE=InnoDB; "
                                          "INSERT INTO t VALUES (1, 0)")
        # The first holds its change of the row open; the second changes the row through another
        # node meanwhile and commits first, which ends the first's wait at once.
        cmd, env = self.command(first, "exec", self.name, "UPDATE t SET v = v + 1 WHERE id = 1; DO SLEEP(20)",
                                "--atomic")
        slow = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and slow.poll() is None:
            waiting = self.ok(first, "query", self.name, "SELECT count(*) FROM information_schema.PROCESSLIST "
                                                         "WHERE INFO LIKE 'DO SLEEP%'", "--mode", "first_val")
            if json.loads(waiting) == 1:
                break
            time.sleep(0.1)
        self.ok(second, "exec", self.name, "UPDATE t SET v = 100 WHERE id = 1")
        out, err = slow.communicate(timeout=120)
        err = err.decode("utf-8")
        self.assertEqual(slow.returncode, 1, err)
        self.assertIn("conflict", err)
        self.assertIn("running the command again is safe", err)
        self.assertEqual(json.loads(self.ok(second, "query", self.name, "SELECT v FROM t", "--mode", "first_val")), 100)

    def test_two_processes_creating_the_schema_through_two_nodes_both_succeed(self):
        # A few rounds end to end; mysql_cluster_test runs many more without the start-up of dbhost.
        for trial in range(3):
            self.name = "tessark_cluster_%d_%d" % (os.getpid(), trial)
            self.hosts = []
            pair = [self.host(self.node(1)), self.host(self.node(2))]
            procs = []
            for appdata in pair:
                cmd, env = self.command(appdata, "databases", "--format", "json")
                procs.append(subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            for proc in procs:
                out, err = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 0, "trial %d: %s" % (trial, err.decode("utf-8")))
                self.assertEqual(json.loads(out)[0]["schema"]["stored_revision"], 3)
            tables = self.ok(pair[1], "query", self.name,
                             "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() "
                             "AND table_name NOT LIKE '\\_schema%' ORDER BY table_name", "--mode", "first_col")
            self.assertEqual(json.loads(tables), ["audit_log", "category", "item", "stock_movement"])
            self.ok(pair[0], "exec", self.name, "DROP DATABASE `%s`" % self.name)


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
