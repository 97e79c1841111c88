#!/usr/bin/env python3
"""dbhost beside the sqlite3 shell on the same SQLite file, runs alternating A B A B.

Measures, end to end (process start included):
  start    dbhost query NAME "SELECT 1"          vs  sqlite3 FILE "SELECT 1"
  json     dbhost query --format json --indent 0 (rows and orm_rows modes) of a whole table
                                                  vs  sqlite3 -json FILE "SELECT * FROM t"
  csv      dbhost query --format csv of the table vs  sqlite3 -csv FILE "SELECT * FROM t"
The table has (integer, double, 20-byte text, nullable text) columns. Exports go to a file.
Each figure is the median wall time and the median CPU time (user + system) of the runs and the
largest peak resident set of a run (through time(1)), with the ratios dbhost / shell. On a
loaded machine the CPU times are the steadier figure. Nothing here is asserted; see docs/BENCHMARKS.md.

  bench/dbhost_vs_shell.py [--build DIR] [--rows N[,N...]] [--runs R] [--start-runs R]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def run(cmd, env, out_path=None):
    """Wall seconds and CPU seconds (user + system, from wait4) of one child."""
    out = open(out_path, "wb") if out_path else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(cmd, env=env, stdout=out, stderr=subprocess.DEVNULL)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = 0
    finally:
        if out_path:
            out.close()
    if status != 0:
        sys.exit("failed (%d): %s" % (status, " ".join(cmd)))
    return wall, usage.ru_utime + usage.ru_stime


def peak_kib(cmd, env, out_path=None):
    """Peak resident set of one child, through time(1): a child forked straight from this
    interpreter would carry the interpreter's own peak over its exec."""
    with tempfile.NamedTemporaryFile("r") as note:
        out = open(out_path, "wb") if out_path else subprocess.DEVNULL
        try:
            subprocess.run(["/usr/bin/time", "-f", "%M", "-o", note.name] + cmd, env=env, stdout=out,
                           stderr=subprocess.DEVNULL, check=True)
        finally:
            if out_path:
                out.close()
        return int(note.read().split()[-1])


def alternate(a, b, runs, warmup=2):
    """Runs a and b in turn (each a pair of a timing and a peak-memory callable); returns the
    times and the largest peaks of both."""
    for _ in range(warmup):
        a[0]()
        b[0]()
    ta, tb = [], []
    for _ in range(runs):
        ta.append(a[0]())
        tb.append(b[0]())
    ta, tb = list(zip(*ta)), list(zip(*tb))
    ra, rb = [], []
    for _ in range(2):
        ra.append(a[1]())
        rb.append(b[1]())
    return ta, max(ra), tb, max(rb)


def side(cmd, env, out=None):
    return (lambda: run(cmd, env, out), lambda: peak_kib(cmd, env, out))


def make_table(db, rows):
    sql = """
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
CREATE TABLE t(id INTEGER PRIMARY KEY, x REAL, s TEXT, n TEXT);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d)
INSERT INTO t SELECT i, i / 3.0, printf('%%020d', i * 7919), CASE WHEN i %% 3 = 0 THEN NULL ELSE 'n' || i END FROM c;
COMMIT;
""" % rows
    subprocess.run(["sqlite3", db], input=sql.encode(), check=True, stdout=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.environ.get("BUILD_DIR", os.path.join(ROOT, "build")))
    ap.add_argument("--rows", default="10000,1000000")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--start-runs", type=int, default=30)
    args = ap.parse_args()

    dbhost = os.path.join(args.build, "bin", "dbhost")
    if not os.access(dbhost, os.X_OK):
        sys.exit("no %s: build the dbhost target first" % dbhost)
    if shutil.which("sqlite3") is None:
        sys.exit("the sqlite3 shell is missing")

    work = tempfile.mkdtemp(prefix="dbhost-bench-")
    try:
        appdata = os.path.join(work, "appdata")
        conf = os.path.join(appdata, "korvane", "tessark", "dbhost", "conf", "database-conf.d")
        os.makedirs(conf)
        shutil.copy(os.path.join(ROOT, "examples", "dbhost", "conf", "database-conf.d", "connector.conf"), conf)
        with open(os.path.join(conf, "sqlite.conf"), "w") as f:
            f.write('{"connector": "sqlite", "max-conn-number": 1, "max-conn-pool-size": 1}\n')
        db = os.path.join(work, "bench.db")
        with open(os.path.join(conf, "sqlite-bench.conf"), "w") as f:
            f.write('{"path": "%s"}\n' % db)
        connectors = os.path.join(ROOT, "examples", "dbhost", "connectors.json")
        databases = os.path.join(work, "databases.json")
        with open(databases, "w") as f:
            f.write('[{"name": "bench", "dll": "database", "init": "_make_Database_Registrar", '
                    '"args": "-c sqlite"}]\n')
        env = dict(os.environ, APPDATA=appdata, COMPONENT="dbhost")
        env.pop("LD_LIBRARY_PATH", None)
        host = [dbhost, "-c", connectors, "-d", databases]
        out = os.path.join(work, "out")

        sizes = [int(n) for n in args.rows.split(",")]
        make_table(db, 1)
        print("%-28s %10s %10s %6s %10s %10s %6s %11s %11s" % (
            "measure", "dbhost", "sqlite3", "ratio", "dbhost cpu", "shell cpu", "ratio", "dbhost peak", "shell peak"))

        def report(label, res):
            ta, ra, tb, rb = res
            wa, wb = statistics.median(ta[0]), statistics.median(tb[0])
            ca, cb = statistics.median(ta[1]), statistics.median(tb[1])
            print("%-28s %8.1fms %8.1fms %6.2f %8.1fms %8.1fms %6.2f %7d KiB %7d KiB" % (
                label, wa * 1e3, wb * 1e3, wa / wb, ca * 1e3, cb * 1e3, ca / cb, ra, rb))
            sys.stdout.flush()

        report("start: query SELECT 1", alternate(
            side(host + ["query", "bench", "SELECT 1"], env),
            side(["sqlite3", db, "SELECT 1"], env), args.start_runs, warmup=5))

        for rows in sizes:
            os.unlink(db)
            make_table(db, rows)
            with open(db, "rb") as f:  # warm the page cache for both sides
                while f.read(1 << 20):
                    pass
            runs = args.runs
            report("json rows, %d rows" % rows, alternate(
                side(host + ["query", "bench", "SELECT * FROM t", "--indent", "0", "--out", out], env),
                side(["sqlite3", "-json", db, "SELECT * FROM t"], env, out), runs))
            report("json orm_rows, %d rows" % rows, alternate(
                side(host + ["query", "bench", "SELECT * FROM t", "--mode", "orm_rows", "--indent", "0",
                             "--out", out], env),
                side(["sqlite3", "-json", db, "SELECT * FROM t"], env, out), runs))
            report("csv rows, %d rows" % rows, alternate(
                side(host + ["query", "bench", "SELECT * FROM t", "--format", "csv", "--out", out], env),
                side(["sqlite3", "-csv", db, "SELECT * FROM t"], env, out), runs))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
