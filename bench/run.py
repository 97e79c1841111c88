#!/usr/bin/env python3
"""Every benchmark and comparison of the project in one run; rewrites docs/BENCHMARKS.md.

scripts/bench builds the programs (Release), starts the throw-away servers (scripts/servers.sh)
and calls this with the build folder. Run alone it needs the same:

  bench/run.py --build DIR [--quick] [--out FILE] [--only NAME[,NAME...]]

Sections (NAME for --only): machine is always written; export, import, startup, pool,
inprocess, mariadb, redis, backup. MariaDB and Redis need TESSARK_TEST_MARIADB_* and TESSARK_TEST_REDIS_*
in the environment (scripts/servers.sh exports them); without them their sections say so.

Method, the same everywhere:
- a comparison runs its sides in turn, A B A B ..., after one warm-up round, so that a drift of
  the machine hits every side; its figure is the median of the ratios of the rounds (ours divided
  by theirs, or by the floor), with their min and max;
- a single figure is the median of several runs, with min and max;
- a program run is measured whole (process start included) through time(1): wall time (ours),
  CPU time (user + system, from wait4) and peak resident set (time(1)'s %M) of the child;
- the data sets are made here, the same every run (no random values).
Nothing is asserted: the goals are compared and written down, met or not.
"""
import argparse
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTES_MARKER = "<!-- Everything from here on is written by hand; bench/run.py keeps it. -->"
SECTIONS = ["export", "import", "startup", "pool", "inprocess", "mariadb", "redis", "backup"]


# ---------------------------------------------------------------------------------------------
# Measuring

class Failed(Exception):
    pass


def log(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def measure(cmd, env=None, out=None, stdin=None, peak=True):
    """One whole program run: wall seconds, CPU seconds (user + system, from wait4, to the
    microsecond) and, with `peak`, the peak resident set (KiB) of the child through time(1)'s %M
    (a child started straight from this interpreter would carry the interpreter's own peak over
    its exec). time(1) adds its own start, well under a millisecond, to the wall and CPU figures;
    runs where that matters (the start-up) go without it."""
    with tempfile.NamedTemporaryFile("r", prefix="bench-time-") as note:
        sink = open(out, "wb") if out else subprocess.DEVNULL
        source = open(stdin, "rb") if stdin else subprocess.DEVNULL
        err = tempfile.TemporaryFile()
        full = (["/usr/bin/time", "-f", "%M", "-o", note.name] if peak else []) + cmd
        try:
            start = time.perf_counter()
            proc = subprocess.Popen(full, env=env, stdout=sink, stdin=source, stderr=err)
            _, status, usage = os.wait4(proc.pid, 0)
            wall = time.perf_counter() - start
            proc.returncode = os.waitstatus_to_exitcode(status)
        finally:
            if out:
                sink.close()
            if stdin:
                source.close()
        if proc.returncode != 0:
            err.seek(0)
            raise Failed("failed (%d): %s\n%s" % (proc.returncode, " ".join(cmd), err.read().decode(errors="replace")[-2000:]))
        err.close()
        return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime,
                "peak": int(note.read().split()[-1]) if peak else 0}


def alternate(sides, rounds, warmup=1, out=None):
    """Runs every side (name -> callable returning a measure) in turn, `rounds` times after
    `warmup` rounds; returns name -> list of measures, in run order. With `out`, the file every
    side writes is removed before each run, outside the timing: replacing the previous side's
    output costs the file system's truncation (and on ext4 a flush of the new file when a rename
    replaces an old one), which would land on whichever side happens to replace rather than
    redirect."""
    def one(run):
        if out and os.path.isfile(out):
            os.unlink(out)
        return run()
    for _ in range(warmup):
        for run in sides.values():
            one(run)
    got = {name: [] for name in sides}
    for _ in range(rounds):
        for name, run in sides.items():
            got[name].append(one(run))
    return got


def med(xs):
    return statistics.median(xs)


def spread(xs):
    return med(xs), min(xs), max(xs)


def ratios(a, b, key="wall"):
    return [x[key] / y[key] for x, y in zip(a, b)]


def gbench(program, args=(), env=None, skipped=None):
    """A Google Benchmark program's results (JSON), each benchmark a dict. The program runs under
    time(1), so that the peak memory it reports of itself (getrusage) does not start from this
    interpreter's, which a child started from here carries over its exec."""
    cmd = ["/usr/bin/time", "-f", "", "-o", os.devnull, program, "--benchmark_format=json"] + list(args)
    proc = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise Failed("failed (%d): %s\n%s" % (proc.returncode, " ".join(cmd), proc.stderr.decode(errors="replace")[-2000:]))
    data = json.loads(proc.stdout.decode())
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            if skipped is None:
                raise Failed("%s: %s: %s" % (os.path.basename(program), b["name"], b.get("error_message")))
            skipped[b["name"]] = b.get("error_message", "")
    return [b for b in data["benchmarks"]
            if b.get("run_type", "iteration") == "iteration" and not b.get("error_occurred")]


UNIT = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}


def seconds(b, key="real_time"):
    return b[key] * UNIT[b.get("time_unit", "ns")]


# ---------------------------------------------------------------------------------------------
# Formatting

def num(x, digits=0):
    return "{:,.{}f}".format(x, digits)


def fmt_time(s):
    if s >= 10:
        return "%s s" % num(s, 1)
    if s >= 1e-3:
        return "%s ms" % num(s * 1e3, 0 if s >= 0.1 else 1 if s >= 0.01 else 2)
    if s >= 1e-6:
        return "%s µs" % num(s * 1e6, 1 if s >= 1e-5 else 2)
    return "%s ns" % num(s * 1e9, 1)


def fmt_ratio(r):
    return "%.2fx" % r


def fmt_ratio3(r):
    """For goals on memory, where 1.2 is the line and two decimals would round across it."""
    return "%.3fx" % r


def fmt_spread(xs, f):
    m, lo, hi = spread(xs)
    if len(xs) == 1:
        return f(m)
    return "%s (%s – %s)" % (f(m), f(lo), f(hi))


def fmt_kib(k):
    return "%s KiB" % num(k)


def fmt_rate(x, unit):
    if x >= 1e6:
        return "%s M%s" % (num(x / 1e6, 2), unit)
    if x >= 1e3:
        return "%s k%s" % (num(x / 1e3, 1), unit)
    return "%s %s" % (num(x, 1), unit)


class Report:
    def __init__(self):
        self.lines = []
        self.goals = []  # (what, goal, figure, met: True/False/None)

    def add(self, *lines):
        self.lines.extend(lines)

    def table(self, header, rows):
        self.add("| " + " | ".join(header) + " |", "|" + " --- |" * len(header))
        for r in rows:
            self.add("| " + " | ".join(str(c) for c in r) + " |")
        self.add("")

    def goal(self, what, goal, figure, met):
        self.goals.append((what, goal, figure, met))
        return "met" if met else "**not met**"


def met_text(met):
    return "met" if met else "**not met**"


# ---------------------------------------------------------------------------------------------
# Data sets and hosts

SQLITE_TABLE = """
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
CREATE TABLE t(id INTEGER PRIMARY KEY, x REAL, s TEXT, n TEXT);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d)
INSERT INTO t SELECT i, i / 3.0, printf('%%020d', i * 7919), CASE WHEN i %% 3 = 0 THEN NULL ELSE 'n' || i END FROM c;
COMMIT;
"""

SQLITE_BLOBS = """
PRAGMA journal_mode=OFF;
PRAGMA synchronous=OFF;
BEGIN;
CREATE TABLE blob(id INTEGER PRIMARY KEY, data BLOB);
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < %d)
INSERT INTO blob SELECT i, substr(printf('%%.1000d', i * 2654435761 %% 1000000007) || zeroblob(0), 1, 1000) FROM c;
COMMIT;
"""


def sqlite_db(path, script, n):
    if os.path.exists(path):
        os.unlink(path)
    subprocess.run(["sqlite3", path], input=(script % n).encode(), check=True, stdout=subprocess.DEVNULL)
    with open(path, "rb") as f:  # the page cache warm for every side alike
        while f.read(1 << 20):
            pass


class Host:
    """A dbhost configuration of its own: record files and database-conf.d in a folder."""

    def __init__(self, build, work, name, connector, dll, init, confs):
        self.dbhost = os.path.join(build, "bin", "dbhost")
        self.dir = os.path.join(work, "host-" + name)
        appdata = os.path.join(self.dir, "appdata")
        conf = os.path.join(appdata, "korvane", "tessark", "dbhost", "conf", "database-conf.d")
        os.makedirs(conf)
        self.conf = conf
        for fname, text in confs.items():
            with open(os.path.join(conf, fname), "w") as f:
                f.write(text)
        self.connectors = os.path.join(self.dir, "connectors.json")
        with open(self.connectors, "w") as f:
            json.dump([{"key": connector, "dll": dll, "init": init, "args": ""}], f)
        self.databases = os.path.join(self.dir, "databases.json")
        with open(self.databases, "w") as f:
            json.dump([{"name": "bench", "dll": "database", "init": "_make_Database_Registrar",
                        "args": "-c " + connector}], f)
        self.env = dict(os.environ, APPDATA=appdata, COMPONENT="dbhost")
        self.env.pop("LD_LIBRARY_PATH", None)

    def cmd(self, *args):
        return [self.dbhost, "-c", self.connectors, "-d", self.databases] + list(args)

    def run(self, *args, out=None):
        return measure(self.cmd(*args), self.env, out)


def sqlite_host(build, work, name, db, extra=""):
    return Host(build, work, name, "sqlite", "database_sqlite", "_make_SQLite_Connector", {
        "connector.conf": json.dumps({"available": [{"name": "sqlite", "type": "sqlite", "required_args": ["path"]}],
                                      "default": "sqlite"}),
        "sqlite.conf": '{"connector": "sqlite", "max-conn-number": 1, "max-conn-pool-size": 1%s}\n' % extra,
        "sqlite-bench.conf": json.dumps({"path": db}) + "\n",
    })


PY_CSV = """
import csv, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
with open(sys.argv[3], "w", newline="") as f:
    csv.writer(f).writerows(con.execute(sys.argv[2]))
"""

PY_JSON = """
import json, sqlite3, sys
con = sqlite3.connect(sys.argv[1])
cur = con.execute(sys.argv[2])
names = [d[0] for d in cur.description]
with open(sys.argv[3], "w") as f:
    json.dump([dict(zip(names, row)) for row in cur], f)
"""


# ---------------------------------------------------------------------------------------------
# Sections

def section_export(ctx, rep):
    """SQLite exports beside the sqlite3 shell, Python's sqlite3 module and the floor; peak
    memory at two sizes; the library path in process beside the bare step loop."""
    n, small = ctx.rows, 10000
    work = ctx.work
    db = os.path.join(work, "export.db")
    db_small = os.path.join(work, "export-small.db")
    log("export: making %d and %d rows" % (n, small))
    sqlite_db(db, SQLITE_TABLE, n)
    sqlite_db(db_small, SQLITE_TABLE, small)
    sql = "SELECT * FROM t"
    out = os.path.join(work, "out")
    floor = os.path.join(ctx.build, "bin", "sqlite_export_floor")
    sizes = {}

    def sides(path):
        host = sqlite_host(ctx.build, work, "export-%d" % len(sides.hosts), path)
        sides.hosts.append(host)

        def keep(name, m):
            sizes[name] = os.path.getsize(out)
            return m
        return {
            "dbhost csv": lambda: keep("dbhost csv", host.run("query", "bench", sql, "--format", "csv", "--out", out)),
            "sqlite3 -csv": lambda: keep("sqlite3 -csv", measure(["sqlite3", "-csv", path, sql], out=out)),
            "python csv": lambda: keep("python csv", measure([sys.executable, "-c", PY_CSV, path, sql, out])),
            "floor csv": lambda: keep("floor csv", measure([floor, path, sql, out])),
            "dbhost json": lambda: keep("dbhost json", host.run("query", "bench", sql, "--indent", "0", "--out", out)),
            "sqlite3 -json": lambda: keep("sqlite3 -json", measure(["sqlite3", "-json", path, sql], out=out)),
            "python json": lambda: keep("python json", measure([sys.executable, "-c", PY_JSON, path, sql, out])),
            "dbhost xml": lambda: keep("dbhost xml", host.run("query", "bench", sql, "--format", "xml", "--out", out)),
            "dbhost uof": lambda: keep("dbhost uof", host.run("query", "bench", sql, "--format", "uof", "--out", out)),
        }
    sides.hosts = []

    log("export: %d rounds of %d rows" % (ctx.rounds, n))
    big = alternate(sides(db), ctx.rounds, out=out)
    big_sizes = dict(sizes)
    log("export: %d rounds of %d rows" % (ctx.rounds, small))
    little = alternate(sides(db_small), ctx.rounds, out=out)

    rep.add("## SQLite export beside the sqlite3 shell, Python and the floor", "",
            "A table of %s rows of (integer, double, 20-byte text, text that is null every third row), "
            "made by the sqlite3 shell, exported whole (`SELECT * FROM t`) into a file. Each round runs, "
            "in this order: `dbhost query bench SQL --format csv --out FILE`, `sqlite3 -csv FILE SQL > OUT`, "
            "Python's `sqlite3` module into `csv.writer(...).writerows(cursor)`, the floor "
            "(`bench/sqlite_export_floor.cpp`: one `sqlite3_step` loop, numbers by `std::to_chars`, 64 KiB "
            "writes), then `dbhost query ... --indent 0` (JSON, rows mode) beside `sqlite3 -json` and "
            "`json.dump` of the rows as objects, then dbhost's XML and UOF. %d rounds after a warm-up "
            "round; whole program runs, start included; the same SQLite library on every side but "
            "Python's own build of it." % (num(n), ctx.rounds), "")

    pairs = [
        ("dbhost csv", "sqlite3 -csv", 1.0, "faster than `sqlite3 -csv`"),
        ("dbhost json", "sqlite3 -json", 1.0, "faster than `sqlite3 -json`"),
        ("dbhost csv", "python csv", 1.0, "faster than Python's csv.writer"),
        ("dbhost json", "python json", 1.0, "faster than Python's json.dump"),
        ("dbhost csv", "floor csv", 1.3, "within 1.3x of the floor"),
    ]
    rows = []
    for a, b, limit, goal in pairs:
        r = ratios(big[a], big[b])
        rc = ratios(big[a], big[b], "cpu")
        met = med(r) < limit if limit == 1.0 else med(r) <= limit
        rows.append(["%s / %s" % (a, b), fmt_spread([m["wall"] for m in big[a]], fmt_time),
                     fmt_spread([m["wall"] for m in big[b]], fmt_time), fmt_spread(r, fmt_ratio),
                     fmt_spread(rc, fmt_ratio), goal,
                     rep.goal("export %s rows: %s vs %s" % (num(n), a, b), goal, fmt_ratio(med(r)), met)])
    rep.table(["ours / theirs", "ours (wall)", "theirs (wall)", "ratio (wall)", "ratio (CPU)", "goal", ""], rows)

    rows = []
    for name in big:
        walls = [m["wall"] for m in big[name]]
        rate = [big_sizes[name] / m["wall"] / 1e6 for m in big[name]]
        rows.append([name, fmt_spread(walls, fmt_time), fmt_spread([m["cpu"] for m in big[name]], fmt_time),
                     "%s MB" % num(big_sizes[name] / 1e6, 1), fmt_spread(rate, lambda x: "%s MB/s" % num(x, 1))])
    rep.add("Every side alone (median, min – max of the rounds; output size; output rate):", "")
    rep.table(["side", "wall", "CPU", "output", "rate"], rows)

    # Peak memory: the same runs at two sizes.
    rep.add("### Peak memory of the exports", "",
            "Peak resident set (`%%M` of time(1)) of the runs above, median of the rounds, at %s and "
            "%s rows. Goal for dbhost: flat, the larger within 1.2x of the smaller." % (num(small), num(n)), "")
    rows = []
    for name in big:
        lo, hi = med([m["peak"] for m in little[name]]), med([m["peak"] for m in big[name]])
        ratio = hi / lo
        if name.startswith("dbhost"):
            mark = rep.goal("peak memory of %s, %s vs %s rows" % (name, num(n), num(small)), "within 1.2x",
                            fmt_ratio3(ratio), ratio <= 1.2)
        else:
            mark = "(peer)" if not name.startswith("floor") else "(floor)"
        rows.append([name, fmt_kib(lo), fmt_kib(hi), fmt_ratio3(ratio), mark])
    rep.table(["side", "%s rows" % num(small), "%s rows" % num(n), "ratio", "goal: within 1.2x"], rows)

    # The library path in process beside the bare step loop, alternating program runs.
    bench = os.path.join(ctx.build, "bin", "sqlite_bench")
    env = dict(os.environ, TESSARK_BENCH_DIR=os.path.join(work, "sqlite-bench"))
    log("export: library path beside the bare step loop")
    names = ["BM_Bare_C_Loop", "BM_Connection_Query_Rows", "BM_Legacy_Cursor_Rows"]
    got = {k: [] for k in names}
    gbench(bench, ["--benchmark_filter=BM_Bare_C_Loop"], env)  # makes the table, warms the cache
    for _ in range(ctx.rounds):
        for k in names:
            got[k].append(seconds(gbench(bench, ["--benchmark_filter=^%s(/|$)" % k], env)[0]) / 1)
    rep.add("### The library path beside the bare `sqlite3_step` loop, in process", "",
            "`bench/sqlite_bench.cpp`: 1,000,000 rows of (integer, double, 20-byte text, nullable text) read "
            "by the C interface alone (the floor) and through `sql::Connection::query` and `Legacy_Cursor` "
            "into a printer that touches every value and discards it; each program run times 5 passes "
            "(mean per pass), the three programs alternate, %d rounds." % ctx.rounds, "")
    rows = [["bare `sqlite3_step` loop (floor)", fmt_spread(got[names[0]], fmt_time), "1.00x", "", ""]]
    for k, label in ((names[1], "`sql::Connection::query`, rows mode"), (names[2], "`Legacy_Cursor`, mode \"rows\"")):
        r = [x / y for x, y in zip(got[k], got[names[0]])]
        rows.append([label, fmt_spread(got[k], fmt_time), fmt_spread(r, fmt_ratio), "within 1.3x",
                     rep.goal("library path (%s) vs bare step loop" % label, "within 1.3x", fmt_ratio(med(r)),
                              med(r) <= 1.3)])
    rep.table(["path", "time per pass", "ratio to the floor", "goal", ""], rows)

    # Small statements: each one prepared, bound, run and finished, where the statement log's test
    # and the pool's statement counters weigh most; with the debug priority off (as a host runs)
    # and on (every statement formatted with its value into a log that goes nowhere).
    log("export: small statements beside the bare loop")
    points = {"bare": [], "off": [], "on": []}
    for _ in range(ctx.rounds):
        points["bare"].append(seconds(gbench(bench, ["--benchmark_filter=^BM_Bare_C_Point_Statements(/|$)"], env)[0]))
        for b in gbench(bench, ["--benchmark_filter=^BM_Connection_Point_Statements/"], env):
            points["off" if b["name"].split("/")[1] == "0" else "on"].append(seconds(b))
    rep.add("Small statements: 20,000 `SELECT name FROM big WHERE id = :id`, each prepared, bound, run and "
            "finished, by the C interface alone and through `sql::Connection::query` with the debug priority "
            "off (the statement log costs one test) and on (each statement logged with its value to a log that "
            "goes nowhere); 5 passes a program run, %d rounds." % ctx.rounds, "")
    rows = [["bare `sqlite3_prepare`/`step` loop (floor)", fmt_spread(points["bare"], fmt_time), "1.00x", "", ""]]
    for k, label in (("off", "`sql::Connection::query`, debug off"), ("on", "`sql::Connection::query`, debug on")):
        r = [x / y for x, y in zip(points[k], points["bare"])]
        goal = k == "off"
        rows.append([label, fmt_spread(points[k], fmt_time), fmt_spread(r, fmt_ratio), "within 1.3x" if goal else "",
                     rep.goal("small statements, statement log off, vs bare loop", "within 1.3x", fmt_ratio(med(r)),
                              med(r) <= 1.3) if goal else ""])
    rep.table(["path", "time per pass", "ratio to the floor", "goal", ""], rows)


IMPORT_TABLE = "CREATE TABLE t(id integer, x real, s text, t text);"


def import_csv(work, size):
    """The CSV file the imports read: `size` rows of (integer, double in its shortest text, 18-byte
    text, text empty every third row) with a header line; made once per run."""
    path = os.path.join(work, "import-%d.csv" % size)
    if not os.path.exists(path):
        with open(path, "w") as f:
            f.write("id,x,s,t\n")
            for i in range(size):
                f.write("%d,%r,text %013d,%s\n" % (i, i / 7, i, "" if i % 3 == 0 else "n%d" % i))
    return path


def section_import(ctx, rep):
    """A CSV file into SQLite: dbhost import beside the sqlite3 shell's .import."""
    n, small = ctx.rows, 10000
    work = ctx.work
    files = {size: import_csv(work, size) for size in (n, small)}
    ours = os.path.join(work, "import-ours.db")
    theirs = os.path.join(work, "import-theirs.db")
    host = sqlite_host(ctx.build, work, "import", ours)

    def fresh(path):
        for suffix in ("", "-wal", "-shm", "-journal"):
            if os.path.exists(path + suffix):
                os.unlink(path + suffix)
        subprocess.run(["sqlite3", path, IMPORT_TABLE], check=True)

    def sides(size):
        def dbhost():
            fresh(ours)
            return host.run("import", "bench", "t", files[size], "--header", "--quiet")

        def shell():
            fresh(theirs)
            return measure(["sqlite3", theirs, ".import --csv --skip 1 %s t" % files[size]])
        return {"dbhost import": dbhost, "sqlite3 .import": shell}

    log("import: %d rounds of %d rows" % (ctx.rounds, n))
    big = alternate(sides(n), ctx.rounds)
    log("import: %d rounds of %d rows" % (ctx.rounds, small))
    little = alternate(sides(small), ctx.rounds)
    rep.add("## CSV import into SQLite beside the sqlite3 shell", "",
            "A CSV file of %s rows of (integer, double in its shortest text, 18-byte text, text empty every "
            "third row) with a header line, into an empty table of a fresh database file: `dbhost import "
            "bench t FILE --header --quiet` (one transaction, multi-row INSERTs with bound values, the "
            "connector's default journal mode) beside `sqlite3 DB \".import --csv --skip 1 FILE t\"`. "
            "%d rounds after a warm-up round; whole program runs." % (num(n), ctx.rounds), "")
    a, b = "dbhost import", "sqlite3 .import"
    r = ratios(big[a], big[b])
    rc = ratios(big[a], big[b], "cpu")
    goal = "at most 1.0x of `.import`"
    rep.table(["ours / theirs", "ours (wall)", "theirs (wall)", "ratio (wall)", "ratio (CPU)", "goal", ""],
              [["%s / %s" % (a, b), fmt_spread([m["wall"] for m in big[a]], fmt_time),
                fmt_spread([m["wall"] for m in big[b]], fmt_time), fmt_spread(r, fmt_ratio), fmt_spread(rc, fmt_ratio),
                goal, rep.goal("import %s CSV rows: %s vs %s" % (num(n), a, b), goal, fmt_ratio(med(r)),
                               med(r) <= 1.0)]])
    rows = []
    for name in big:
        lo, hi = med([m["peak"] for m in little[name]]), med([m["peak"] for m in big[name]])
        rows.append([name, fmt_spread([n / m["wall"] for m in big[name]], lambda x: fmt_rate(x, " rows/s")),
                     fmt_kib(lo), fmt_kib(hi), fmt_ratio3(hi / lo)])
    rep.add("Rows per second, and the peak resident set at %s and %s rows (flat: the file is read as it "
            "goes):" % (num(small), num(n)), "")
    rep.table(["side", "rate", "peak, %s rows" % num(small), "peak, %s rows" % num(n), "ratio"], rows)


def section_startup(ctx, rep):
    """dbhost query NAME "SELECT 1" beside sqlite3 FILE "SELECT 1", and a ladder of dbhost runs
    that each add one stage of the start."""
    work = ctx.work
    db = os.path.join(work, "start.db")
    sqlite_db(db, SQLITE_TABLE, 1)
    host = sqlite_host(ctx.build, work, "start", db)
    nohost = dict(host.env)
    cmds = {
        "dbhost query": (host.cmd("query", "bench", "SELECT 1"), host.env),
        "sqlite3": (["sqlite3", db, "SELECT 1"], None),
        "dbhost --help": ([host.dbhost, "--help"], nohost),
        "dbhost registered": ([host.dbhost, "--manual-open-db", "-c", host.connectors, "-d", host.databases,
                               "databases"], host.env),
        "dbhost databases": (host.cmd("databases"), host.env),
    }
    sides = {k: (lambda c=c, e=e: measure(c, e, peak=False)) for k, (c, e) in cmds.items()}
    log("startup: %d rounds" % ctx.start_rounds)
    got = alternate(sides, ctx.start_rounds, warmup=3)
    for k, (c, e) in cmds.items():
        p = max(measure(c, e)["peak"] for _ in range(3))
        for m in got[k]:
            m["peak"] = p
    r = ratios(got["dbhost query"], got["sqlite3"])
    rc = ratios(got["dbhost query"], got["sqlite3"], "cpu")
    rep.add("## Start-up: a one-row query end to end", "",
            "`dbhost query bench \"SELECT 1\"` (SQLite, its configuration from files as a user has it) beside "
            "`sqlite3 FILE \"SELECT 1\"`, and dbhost runs that stop at earlier stages, all alternating, %d "
            "rounds after 3 warm-up rounds." % ctx.start_rounds, "")
    rep.table(["measure", "dbhost", "sqlite3", "ratio (wall)", "ratio (CPU)", "goal", ""], [[
        "`query bench \"SELECT 1\"` vs `sqlite3 FILE \"SELECT 1\"`",
        fmt_spread([m["wall"] for m in got["dbhost query"]], fmt_time),
        fmt_spread([m["wall"] for m in got["sqlite3"]], fmt_time), fmt_spread(r, fmt_ratio), fmt_spread(rc, fmt_ratio),
        "within 2x", rep.goal("start-up: dbhost query SELECT 1 vs sqlite3", "within 2x", fmt_ratio(med(r)), med(r) <= 2.0)]])

    # Where the time goes.
    ladder = [("dbhost --help", "process start, the linked libraries loaded and bound, static initialisers"),
              ("dbhost registered", "`dbhost --manual-open-db ... databases`: + record files and configuration "
                                    "read, the SQLite plug-in loaded (dlopen), the database registered without "
                                    "opening it, the list printed"),
              ("dbhost databases", "+ the database opened: its file, the pool's first connection, the schema check"),
              ("dbhost query", "+ a pooled connection, the statement run and printed")]
    rows = []
    prev = 0.0
    for name, what in ladder:
        c = med([m["cpu"] for m in got[name]])
        w = med([m["wall"] for m in got[name]])
        rows.append(["`%s`" % name if name != "dbhost registered" else "`dbhost databases` (registered only)", what, fmt_time(w), fmt_time(c), fmt_time(max(c - prev, 0.0)),
                     fmt_kib(got[name][0]["peak"])])
        prev = c
    c = med([m["cpu"] for m in got["sqlite3"]])
    rows.append(["`sqlite3 FILE \"SELECT 1\"`", "the shell's whole run", fmt_time(med([m["wall"] for m in got["sqlite3"]])),
                 fmt_time(c), "", fmt_kib(got["sqlite3"][0]["peak"])])
    rep.add("Where the time goes: each dbhost run below stops one stage later than the one above; the "
            "difference of the median CPU times is that stage's cost (CPU time is steadier than wall "
            "time on a loaded machine):", "")
    rep.table(["run", "what it does", "wall", "CPU", "added", "peak memory"], rows)

    # Instruction counts under callgrind: the same on a quiet and a loaded machine.
    if shutil.which("valgrind"):
        log("startup: callgrind")
        rows = []
        prev = 0
        for name, what in ladder + [("sqlite3", "")]:
            c, e = cmds[name]
            total, objs = callgrind(c, e, ctx.work)
            loader = sum(v for k, v in objs.items() if "/ld-linux" in k)
            ours = sum(v for k, v in objs.items() if k.startswith(ctx.build))
            ace = sum(v for k, v in objs.items() if "libACE" in k)
            sqlite = sum(v for k, v in objs.items() if "libsqlite3" in k or k.endswith("/sqlite3"))
            label = "`%s`" % name if name != "dbhost registered" else "`dbhost databases` (registered only)"
            rows.append([label, num(total), num(total - prev) if name != "sqlite3" else "",
                         "%s (%.0f%%)" % (num(loader), 100.0 * loader / total), num(ours), num(ace), num(sqlite)])
            prev = total
        rep.add("The same runs counted in instructions (valgrind's callgrind; counts do not move with the "
                "machine's load), split by the shared object the instructions ran in: the dynamic loader "
                "(`ld-linux`: finding and binding symbols, at start and at each dlopen), dbhost and our "
                "libraries and plug-ins, ACE, SQLite:", "")
        rep.table(["run", "instructions", "added", "dynamic loader", "ours", "ACE", "SQLite"], rows)
        binds = {}
        env = dict(cmds["dbhost query"][1], LD_DEBUG="bindings")
        proc = subprocess.run(cmds["dbhost query"][0], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for m in re.finditer(r"binding file (\S+) ", proc.stderr.decode(errors="replace")):
            lib = os.path.basename(m.group(1))
            binds[lib] = binds.get(lib, 0) + 1
        top = sorted(binds.items(), key=lambda kv: -kv[1])[:6]
        rep.add("Symbol bindings the loader makes for `dbhost query` (glibc's `LD_DEBUG=bindings`), by the object "
                "that asks: %s; %s in all." % (", ".join("%s %s" % (k, num(v)) for k, v in top),
                                               num(sum(binds.values()))), "")

    # The dynamic loader's own account of the start (glibc's LD_DEBUG=statistics).
    env = dict(nohost, LD_DEBUG="statistics")
    proc = subprocess.run(host.cmd("query", "bench", "SELECT 1"), env=env, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE)
    text = proc.stderr.decode(errors="replace")
    reloc = re.findall(r"number of relocations:\s*(\d+)", text)
    cached = re.findall(r"number of relocations from cache:\s*(\d+)", text)
    total = re.search(r"total startup time in dynamic loader:\s*([\d,]+) cycles", text)
    libs = subprocess.run(["ldd", host.dbhost], stdout=subprocess.PIPE).stdout.decode().count("=>")
    if total:
        rep.add("The dynamic loader (glibc's `LD_DEBUG=statistics` on the same run): %d shared libraries linked "
                "into dbhost, %s relocations at start (%s resolved from the cache), %s cycles in the loader "
                "before `main`; the plug-ins' own relocations come on top when they are loaded." % (
                    libs, num(int(reloc[0])) if reloc else "?", num(int(cached[0])) if cached else "?",
                    total.group(1)), "")


def callgrind(cmd, env, work):
    """Instructions of one run under callgrind: the total and the self cost per shared object."""
    out = os.path.join(work, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + cmd, env=env,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    names, per, ob, skip, total = {}, {}, "?", False, 0
    with open(out) as f:
        for line in f:
            if line.startswith("ob=") or line.startswith("cob="):
                # An object is named where it first appears, after either key; "ob" alone moves on.
                m = re.match(r"c?ob=\((\d+)\)(?: (.*))?", line.strip())
                name = line.split("=", 1)[1].strip()
                if m:
                    if m.group(2):
                        names[m.group(1)] = m.group(2)
                    name = names.get(m.group(1), "?")
                if line.startswith("ob="):
                    ob = name
            elif line.startswith("calls="):
                skip = True
            elif line[:1].isdigit() or line[:1] in "+-*":
                if skip:
                    skip = False
                    continue
                parts = line.split()
                if len(parts) > 1:
                    per[ob] = per.get(ob, 0) + int(parts[1])
            elif line.startswith("totals:") or line.startswith("summary:"):
                total = int(line.split()[1])
    os.unlink(out)
    return total or sum(per.values()), per


# The goals hold with every pool extension off and with the counters on (the default); the case
# with the idle check and leak warning on as well is measured but has no goal.
POOL_GOALS = [(re.compile(r"^BM_PooledTakeRelease(?!Threads)|^BM_Pool_TakeRelease/(extensions_off|metrics_on)$"), 10.0),
              (re.compile(r"^BM_CacheHit|^BM_Pool_CacheHit/(extensions_off|metrics_on)$"), 4.0)]


def section_pool(ctx, rep):
    """Every case of pool_bench, picked up by name, the program run once per round."""
    bench = os.path.join(ctx.build, "bin", "pool_bench")
    log("pool: %d rounds" % ctx.rounds)
    got = {}
    order = []
    counters = {}
    skipped = {}
    for _ in range(ctx.rounds):
        for b in gbench(bench, ["--benchmark_min_time=%g" % ctx.min_time], skipped=skipped):
            name = b["name"]
            if name not in got:
                got[name] = []
                order.append(name)
            # Threaded runs: real time per operation of the whole pool, as the threads see it.
            got[name].append(seconds(b, "real_time" if "threads:" in name else "cpu_time"))
            if "missed" in b:
                counters[name] = counters.get(name, 0) + b["missed"]
    floor = got.get("BM_MutexPair")
    rep.add("## Pools and the per-thread cache (`pool_bench`)", "",
            "`bench/pool_bench.cpp` with the test connector (no server): every case of the program, the "
            "program run once per round, %d rounds; single-thread cases in CPU time per operation, the "
            "threaded ones (a pool of 5) in real time per operation. Ratios per round to the uncontended "
            "mutex lock/unlock pair of the same run." % ctx.rounds, "")
    rows = []
    for name in order:
        goal, mark, ratio = "", "", ""
        if floor and "threads:" not in name:
            r = [x / y for x, y in zip(got[name], floor)]
            ratio = fmt_spread(r, fmt_ratio)
            for pattern, limit in POOL_GOALS:
                if pattern.search(name):
                    goal = "within %gx" % limit
                    mark = rep.goal("pool: %s vs mutex pair" % name, goal, fmt_ratio(med(r)), med(r) <= limit)
        missed = counters.get(name)
        rows.append(["`%s`" % name, fmt_spread(got[name], fmt_time), ratio,
                     "" if missed is None else num(missed), goal, mark])
    rep.table(["case", "time per operation", "ratio to the mutex pair", "requests missed", "goal", ""], rows)
    for name, why in skipped.items():
        rep.add("`%s` did not run: %s" % (name, why), "")
    if skipped:
        rep.add("")


def section_inprocess(ctx, rep):
    """The printers, result generation and the key-value layer, in process."""
    bin_ = os.path.join(ctx.build, "bin")
    opts = ["--benchmark_min_time=%g" % ctx.min_time]

    def rounds_of(program):
        """Every case of `program`, the program run once per round: name -> results in run order."""
        res = {}
        for _ in range(ctx.rounds):
            for b in gbench(program, opts):
                res.setdefault(b["name"], []).append(b)
        return res

    log("inprocess: printers")
    res = rounds_of(os.path.join(bin_, "printers_bench"))
    rep.add("## Printers (`printers_bench`)", "",
            "1,000,000 rows of (integer, double, short text, null), row arrays, into a memory stream; the "
            "program run once per round, %d rounds." % ctx.rounds, "")
    rows = []
    for name, bs in res.items():
        rate = [b["bytes_per_second"] / 1e6 for b in bs]
        label = name.replace("BM_", "")
        mark, goal = "", ""
        if label == "CSV":
            goal = "at least 200 MB/s"
            mark = rep.goal("CSV printer rate", goal, "%s MB/s" % num(med(rate)), med(rate) >= 200)
        rows.append([label, "%s MB" % num(bs[0]["output_MB"], 1), fmt_spread([seconds(b, "cpu_time") for b in bs], fmt_time),
                     fmt_spread(rate, lambda x: "%s MB/s" % num(x)), goal, mark])
    rep.table(["printer", "output", "CPU time", "rate", "goal", ""], rows)

    log("inprocess: result generation")
    prog = os.path.join(bin_, "sql_generation_bench")
    res = {k.split("/")[0]: [seconds(b, "cpu_time") for b in v] for k, v in rounds_of(prog).items()}
    rep.add("## Result generation (`sql_generation_bench`)", "",
            "1,000,000 rows of (integer, double, text, null) from an in-memory generator into a printer that "
            "discards, without a handler and with a handler whose tables name other columns; the program "
            "run once per round, %d rounds, CPU time; the added cost is taken per round." % ctx.rounds, "")
    rows = []
    for shape in ("Rows", "OrmRows"):
        a, b = res.get("BM_%s_NoHandler" % shape), res.get("BM_%s_NonMatchingHandler" % shape)
        if not a or not b:
            continue
        added = [(y / x - 1) * 100 for x, y in zip(a, b)]
        goal = "under +30%"
        rows.append(["rows as arrays" if shape == "Rows" else "rows as maps", fmt_spread(a, fmt_time),
                     fmt_spread(b, fmt_time), fmt_spread(added, lambda x: "%+.1f%%" % x), goal,
                     rep.goal("handler overhead, %s" % shape, goal, "%+.1f%%" % med(added), med(added) < 30)])
    rep.table(["shape", "no handler", "handler", "added", "goal", ""], rows)
    peaks = []
    for rows_n in (10000, 1000000):
        for handler in ([], ["--handler"]):
            out = subprocess.run(["/usr/bin/time", "-f", "", "-o", os.devnull, prog, "--rss-rows=%d" % rows_n] + handler,
                                 stdout=subprocess.PIPE, check=True)
            peaks.append(int(re.search(rb"peak_rss_kib=(\d+)", out.stdout).group(1)))
    ratio = max(peaks[2] / peaks[0], peaks[3] / peaks[1])
    rep.add("Peak memory of one generation: %s at 10,000 rows and %s at 1,000,000 without a handler, %s and %s "
            "with one (%s; goal within 1.2x: %s)." % (
                fmt_kib(peaks[0]), fmt_kib(peaks[2]), fmt_kib(peaks[1]), fmt_kib(peaks[3]), fmt_ratio(ratio),
                rep.goal("generation peak memory 1M vs 10k rows", "within 1.2x", fmt_ratio(ratio), ratio <= 1.2)), "")

    log("inprocess: key-value layer")
    res = {k: [seconds(b, "cpu_time") for b in v] for k, v in rounds_of(os.path.join(bin_, "kv_bench")).items()}
    rep.add("## Key-value layer (`kv_bench`)", "", "The layer's own work without a back end, CPU time per operation, "
            "the program run once per round, %d rounds." % ctx.rounds, "")
    rep.table(["case", "time"], [["`%s`" % k, fmt_spread(v, fmt_time)] for k, v in res.items()])


def section_mariadb(ctx, rep):
    port = os.environ.get("TESSARK_TEST_MARIADB_PORT")
    rep.add("## MariaDB beside its own client and dump tool", "")
    if not port:
        rep.add("Not run: no MariaDB server (scripts/bench starts one through scripts/servers.sh).", "")
        return
    password = os.environ["TESSARK_TEST_MARIADB_PASSWORD"]
    n = ctx.rows
    db = "tessark_bench"
    env = dict(os.environ, MYSQL_PWD=password)
    cli = ["mariadb", "--no-defaults", "-h", "127.0.0.1", "-P", port, "-u", "tessark"]
    log("mariadb: making %d rows" % n)
    subprocess.run(cli + ["-e", "DROP DATABASE IF EXISTS %s; CREATE DATABASE %s" % (db, db)], env=env, check=True)
    subprocess.run(cli + [db, "-e",
                          "CREATE TABLE t(id INT PRIMARY KEY, x DOUBLE, s CHAR(20), n VARCHAR(20)) ENGINE=InnoDB;"
                          "INSERT INTO t SELECT seq, seq / 3, LPAD(seq * 7919, 20, '0'), IF(seq %% 3 = 0, NULL, CONCAT('n', seq))"
                          " FROM seq_1_to_%d; CREATE TABLE small AS SELECT * FROM t LIMIT 10000" % n], env=env, check=True)
    bin_ = os.path.join(ctx.build, "bin")
    host = Host(ctx.build, ctx.work, "mariadb", "mysql", "database_mysql", "_make_MySQL_Connector", {
        "connector.conf": json.dumps({"available": [{"name": "bench", "type": "mysql",
                                                     "required_args": ["host", "user", "password"]}],
                                      "default": "bench"}),
    })
    # The password in configuration form, made under the host's own configuration folder (its key).
    form = subprocess.run([host.dbhost, "password"], input=password.encode(), stdout=subprocess.PIPE, env=host.env,
                          check=True).stdout.decode().strip()
    with open(os.path.join(host.conf, "bench.conf"), "w") as f:
        json.dump({"connector": "mysql", "host": "127.0.0.1", "port": int(port), "user": "tessark",
                   "password": form, "connect-timeout": 60}, f)
    # The database record names the server's database.
    with open(host.databases, "w") as f:
        json.dump([{"name": db, "dll": "database", "init": "_make_Database_Registrar", "args": "-c mysql"}], f)
    out = os.path.join(ctx.work, "mariadb.out")
    backup = os.path.join(ctx.work, "mariadb-backup")
    select = "SELECT id, x, s, n FROM t"
    sizes = {}

    def keep(name, m, path):
        sizes[name] = os.path.getsize(path) if os.path.isfile(path) else sum(
            os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)
        return m

    def ours_backup():
        shutil.rmtree(backup, ignore_errors=True)
        return keep("dbhost backup", host.run("backup", "--to", backup, "--quiet"), backup)

    sides = {
        "dbhost csv": lambda: keep("dbhost csv", host.run("query", db, select, "--format", "csv", "--out", out), out),
        "mariadb --batch --quick": lambda: keep("mariadb --batch --quick", measure(
            cli + ["--batch", "--quick", "-e", select, db], env, out), out),
        "dbhost backup": ours_backup,
        "mariadb-dump": lambda: keep("mariadb-dump", measure(
            ["mariadb-dump", "--no-defaults", "-h", "127.0.0.1", "-P", port, "-u", "tessark", "--single-transaction", db],
            env, out), out),
        "mysql_bench": lambda: measure([os.path.join(bin_, "mysql_bench")], env),
    }
    log("mariadb: %d rounds" % ctx.server_rounds)
    got = alternate(sides, ctx.server_rounds, out=out)
    peak_small = host.run("query", db, "SELECT id, x, s, n FROM small", "--format", "csv", "--out", out)["peak"]
    rep.add("A table of %s rows of (integer, double, 20-byte text, nullable text) on a throw-away server "
            "(scripts/servers.sh: loopback, its own port and data folder), read whole as CSV into a file by dbhost "
            "beside `mariadb --batch --quick -e SQL > file`, and the database backed up by `dbhost backup` "
            "beside `mariadb-dump --single-transaction`; whole program runs (start, connect, work), alternating, "
            "%d rounds after a warm-up round. Most of each run is the server's time." % (num(n), ctx.server_rounds), "")
    rows = []
    for a, b, goal, limit, strict in (("dbhost csv", "mariadb --batch --quick", "faster than the client", 1.0, True),
                                      ("dbhost backup", "mariadb-dump", "at most 0.8x the dump tool", 0.8, False)):
        r, rc = ratios(got[a], got[b]), ratios(got[a], got[b], "cpu")
        met = med(r) < limit if strict else med(r) <= limit
        rows.append(["%s / %s" % (a, b), "%s (%s MB)" % (fmt_spread([m["wall"] for m in got[a]], fmt_time), num(sizes[a] / 1e6, 1)),
                     "%s (%s MB)" % (fmt_spread([m["wall"] for m in got[b]], fmt_time), num(sizes[b] / 1e6, 1)),
                     fmt_spread(r, fmt_ratio), fmt_spread(rc, fmt_ratio), goal,
                     rep.goal("MariaDB %s vs %s" % (a, b), goal, fmt_ratio(med(r)), met)])
    rep.table(["ours / theirs", "ours (wall)", "theirs (wall)", "ratio (wall)", "ratio (CPU of the client)", "goal", ""], rows)
    peak = med([m["peak"] for m in got["dbhost csv"]])
    rep.add("`mysql_bench` (the connector and the SQL layer into a printer that discards, whole program): %s. "
            "Peak memory of dbhost's export: %s at 10,000 rows, %s at %s rows (%s; goal within 1.2x: %s); of its "
            "backup: %s." % (
                fmt_spread([m["wall"] for m in got["mysql_bench"]], fmt_time), fmt_kib(peak_small), fmt_kib(peak),
                num(n), fmt_ratio(peak / peak_small),
                rep.goal("MariaDB export peak memory, %s vs 10,000 rows" % num(n), "within 1.2x",
                         fmt_ratio(peak / peak_small), peak / peak_small <= 1.2),
                fmt_kib(med([m["peak"] for m in got["dbhost backup"]]))), "")

    # Restore: dbhost's staged restore of its backup beside the client reading the dump tool's
    # output into the same database; then backup and restore peak memory at 10,000 rows and at n.
    dump_file = os.path.join(ctx.work, "mariadb-dump.sql")
    measure(["mariadb-dump", "--no-defaults", "-h", "127.0.0.1", "-P", port, "-u", "tessark", "--single-transaction", db],
            env, dump_file)
    shutil.rmtree(backup, ignore_errors=True)
    host.run("backup", "--to", backup, "--quiet")
    restore_sides = {
        "dbhost restore": lambda: host.run("restore", "--from", backup, "--quiet"),
        "mariadb < mariadb-dump": lambda: measure(cli + [db], env, stdin=dump_file),
    }
    log("mariadb: %d rounds of restores" % ctx.server_rounds)
    rgot = alternate(restore_sides, ctx.server_rounds)
    r, rc = ratios(rgot["dbhost restore"], rgot["mariadb < mariadb-dump"]), \
        ratios(rgot["dbhost restore"], rgot["mariadb < mariadb-dump"], "cpu")
    rep.add("Restore of the same database: `dbhost restore` of its backup (checked, staged under a reserved prefix, "
            "swapped in by one RENAME) beside `mariadb db < file` of the `mariadb-dump --single-transaction` output; "
            "%d rounds after a warm-up round." % ctx.server_rounds, "")
    rep.table(["ours / theirs", "ours (wall)", "theirs (wall)", "ratio (wall)", "ratio (CPU of the client)", "goal", ""],
              [["dbhost restore / mariadb < mariadb-dump",
                fmt_spread([m["wall"] for m in rgot["dbhost restore"]], fmt_time),
                fmt_spread([m["wall"] for m in rgot["mariadb < mariadb-dump"]], fmt_time),
                fmt_spread(r, fmt_ratio), fmt_spread(rc, fmt_ratio), "no slower than the client",
                rep.goal("MariaDB dbhost restore vs mariadb < mariadb-dump", "no slower than the client",
                         fmt_ratio(med(r)), med(r) <= 1.0)]])
    small_db = "tessark_bench_small"
    subprocess.run(cli + ["-e", "DROP DATABASE IF EXISTS %s; CREATE DATABASE %s; CREATE TABLE %s.t AS SELECT * FROM "
                          "%s.t LIMIT 10000; ALTER TABLE %s.t ADD PRIMARY KEY(id)" % (small_db, small_db, small_db, db, small_db)],
                   env=env, check=True)
    with open(host.databases, "w") as f:
        json.dump([{"name": small_db, "dll": "database", "init": "_make_Database_Registrar", "args": "-c mysql"}], f)
    small_backup = os.path.join(ctx.work, "mariadb-backup-small")
    shutil.rmtree(small_backup, ignore_errors=True)
    small_b = host.run("backup", "--to", small_backup, "--quiet")["peak"]
    small_r = host.run("restore", "--from", small_backup, "--quiet")["peak"]
    with open(host.databases, "w") as f:
        json.dump([{"name": db, "dll": "database", "init": "_make_Database_Registrar", "args": "-c mysql"}], f)
    big_b = med([m["peak"] for m in got["dbhost backup"]])
    big_r = med([m["peak"] for m in rgot["dbhost restore"]])
    rep.add("Peak memory of dbhost's backup: %s at 10,000 rows, %s at %s rows (%s); of its restore: %s and %s (%s); "
            "goal: flat, within 1.2x: %s." % (
                fmt_kib(small_b), fmt_kib(big_b), num(n), fmt_ratio(big_b / small_b), fmt_kib(small_r), fmt_kib(big_r),
                fmt_ratio(big_r / small_r),
                rep.goal("MariaDB backup and restore peak memory, %s vs 10,000 rows" % num(n), "within 1.2x",
                         fmt_ratio(max(big_b / small_b, big_r / small_r)), max(big_b / small_b, big_r / small_r) <= 1.2)),
            "")
    subprocess.run(cli + ["-e", "DROP DATABASE IF EXISTS %s" % small_db], env=env, check=True)
    mariadb_import_and_copy(ctx, rep, host, cli, env, db)


IMPORT_MARIADB_TABLE = "CREATE TABLE imp(id BIGINT PRIMARY KEY, x DOUBLE, s TEXT, t TEXT) ENGINE=InnoDB"
# The server's own loader, told to read an empty last cell as null as dbhost import does.
LOAD_DATA = ("LOAD DATA LOCAL INFILE '%s' INTO TABLE imp FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\"' "
             "IGNORE 1 LINES (id, x, s, @t) SET t = NULLIF(@t, '')")
IMPORT_MARIADB_SUM = "SELECT COUNT(*), SUM(id), SUM(x), SUM(LENGTH(s)), SUM(t IS NULL), SUM(LENGTH(t)) FROM imp"


def mariadb_import_and_copy(ctx, rep, host, cli, env, db):
    """The CSV file of section_import into MariaDB, dbhost import beside LOAD DATA LOCAL INFILE;
    then dbhost copy of a SQLite table into the server."""
    n, small = ctx.rows, 10000
    files = {size: import_csv(ctx.work, size) for size in (n, small)}
    copy_db = db + "_copy"
    # The copy's source: a SQLite database beside the server's two, in the same configuration.
    sources = {size: os.path.join(ctx.work, "copy-%d.db" % size) for size in (n, small)}
    for size, path in sources.items():
        sqlite_db(path, SQLITE_TABLE, size)
    with open(host.connectors) as f:
        connectors = json.load(f)
    with open(host.connectors, "w") as f:
        json.dump(connectors + [{"key": "sqlite", "dll": "database_sqlite", "init": "_make_SQLite_Connector",
                                 "args": ""}], f)
    with open(os.path.join(host.conf, "connector.conf")) as f:
        conf = json.load(f)
    conf["available"].append({"name": "sqlite", "type": "sqlite", "required_args": ["path"]})
    with open(os.path.join(host.conf, "connector.conf"), "w") as f:
        json.dump(conf, f)
    with open(os.path.join(host.conf, "sqlite.conf"), "w") as f:
        json.dump({"connector": "sqlite", "max-conn-number": 1, "max-conn-pool-size": 1}, f)
    # The server's settings named per database, so that the SQLite one, which lacks them, takes the
    # SQLite connector's.
    with open(os.path.join(host.conf, "bench.conf")) as f:
        server = f.read()
    os.unlink(os.path.join(host.conf, "bench.conf"))
    for name in (db, copy_db):
        with open(os.path.join(host.conf, "bench-%s.conf" % name), "w") as f:
            f.write(server)

    def register(source):
        with open(os.path.join(host.conf, "sqlite-copysrc.conf"), "w") as f:
            json.dump({"path": source}, f)
        with open(host.databases, "w") as f:
            json.dump([{"name": name, "dll": "database", "init": "_make_Database_Registrar", "args": "-c " + c}
                       for name, c in ((db, "mysql"), (copy_db, "mysql"), ("copysrc", "sqlite"))], f)
    register(sources[n])

    def sql(*statements, database=db):
        out = subprocess.run(cli + ["-N", "-B", database, "-e", "; ".join(statements)], env=env, check=True,
                             stdout=subprocess.PIPE).stdout.decode()
        return out.strip()

    # LOAD DATA LOCAL needs the server's local_infile (on by default in MariaDB); set it as the
    # server's administrator (the system account, over the socket) where it is off.
    if sql("SELECT @@local_infile") != "1":
        admin = ["mariadb", "--no-defaults", "--socket=" + os.environ.get("TESSARK_TEST_MARIADB_SOCKET", ""),
                 "-u", subprocess.run(["id", "-un"], stdout=subprocess.PIPE, check=True).stdout.decode().strip()]
        subprocess.run(admin + ["-e", "SET GLOBAL local_infile = 1"], check=True)
    sql("DROP TABLE IF EXISTS imp", IMPORT_MARIADB_TABLE)
    sql("DROP DATABASE IF EXISTS %s" % copy_db, "CREATE DATABASE %s" % copy_db)

    sums = {}

    def import_sides(size):
        def side(name, run):
            def go():
                sql("TRUNCATE TABLE imp")
                m = run()
                if (name, size) not in sums:  # the first (warm-up) run of each side: what it stored
                    sums[name, size] = sql(IMPORT_MARIADB_SUM)
                return m
            return go
        return {
            "dbhost import": side("dbhost import", lambda: host.run("import", db, "imp", files[size], "--header",
                                                                    "--quiet")),
            "LOAD DATA LOCAL INFILE": side("LOAD DATA LOCAL INFILE", lambda: measure(
                cli + ["--local-infile=1", db, "-e", LOAD_DATA % files[size]], env)),
        }

    log("mariadb: %d rounds of imports of %d rows" % (ctx.server_rounds, n))
    got = alternate(import_sides(n), ctx.server_rounds)
    log("mariadb: %d rounds of imports of %d rows" % (ctx.server_rounds, small))
    little = alternate(import_sides(small), ctx.server_rounds)
    for size in (n, small):
        if sums["dbhost import", size] != sums["LOAD DATA LOCAL INFILE", size]:
            raise Failed("the two imports of %d rows stored different rows: %s and %s" % (
                size, sums["dbhost import", size], sums["LOAD DATA LOCAL INFILE", size]))
    sql("DROP TABLE imp")
    a, b = "dbhost import", "LOAD DATA LOCAL INFILE"
    r, rc = ratios(got[a], got[b]), ratios(got[a], got[b], "cpu")
    goal = "at most 2.0x of LOAD DATA"
    rep.add("### CSV import into MariaDB beside LOAD DATA", "",
            "The CSV file of the SQLite import (%s rows) into an empty InnoDB table `imp(id BIGINT PRIMARY KEY, "
            "x DOUBLE, s TEXT, t TEXT)` on the same server: `dbhost import %s imp FILE --header --quiet` (one "
            "transaction, multi-row INSERTs with bound values) beside `mariadb --local-infile=1 -e \"LOAD DATA LOCAL "
            "INFILE 'FILE' INTO TABLE imp FIELDS TERMINATED BY ',' OPTIONALLY ENCLOSED BY '\\\"' IGNORE 1 LINES "
            "(id, x, s, @t) SET t = NULLIF(@t, '')\"` (the empty cell read as null, as dbhost reads it; both store "
            "the same rows, checked). The table is emptied (TRUNCATE) before each run, outside the timing; whole "
            "program runs, alternating, %d rounds after a warm-up round." % (num(n), db, ctx.server_rounds), "")
    rep.table(["ours / theirs", "ours (wall)", "theirs (wall)", "ratio (wall)", "ratio (CPU of the client)", "goal", ""],
              [["%s / %s" % (a, b), fmt_spread([m["wall"] for m in got[a]], fmt_time),
                fmt_spread([m["wall"] for m in got[b]], fmt_time), fmt_spread(r, fmt_ratio), fmt_spread(rc, fmt_ratio),
                goal, rep.goal("MariaDB import %s CSV rows: %s vs LOAD DATA" % (num(n), a), goal, fmt_ratio(med(r)),
                               med(r) <= 2.0)]])
    rows = []
    for name in got:
        lo, hi = med([m["peak"] for m in little[name]]), med([m["peak"] for m in got[name]])
        rows.append([name, fmt_spread([n / m["wall"] for m in got[name]], lambda x: fmt_rate(x, " rows/s")),
                     fmt_kib(lo), fmt_kib(hi), fmt_ratio3(hi / lo)])
    lo, hi = med([m["peak"] for m in little[a]]), med([m["peak"] for m in got[a]])
    rep.add("Rows per second, and the peak resident set of the client at %s and %s rows (goal for dbhost "
            "import: flat, within 1.2x: %s):" % (
                num(small), num(n), rep.goal("MariaDB import peak memory, %s vs 10,000 rows" % num(n), "within 1.2x",
                                             fmt_ratio3(hi / lo), hi / lo <= 1.2)), "")
    rep.table(["side", "rate", "peak, %s rows" % num(small), "peak, %s rows" % num(n), "ratio"], rows)

    # dbhost copy from the SQLite file into the second database on the server; the table it makes
    # (--create) is dropped before each run, outside the timing.
    def copy(size):
        register(sources[size])
        sql("DROP TABLE IF EXISTS t", database=copy_db)
        return host.run("copy", "copysrc", copy_db, "--table", "t", "--create", "--quiet")

    log("mariadb: %d rounds of copies of %d rows" % (ctx.server_rounds, n))
    copies = alternate({"copy": lambda: copy(n)}, ctx.server_rounds)["copy"]
    counted = sql("SELECT COUNT(*), SUM(n IS NULL) FROM t", database=copy_db)
    if counted != "%d\t%d" % (n, n // 3):
        raise Failed("the copy of %d rows left %s (rows, nulls) on the server" % (n, counted))
    copy_small = [copy(small) for _ in range(ctx.server_rounds)]
    register(sources[n])
    sql("DROP DATABASE IF EXISTS %s" % copy_db)
    with open(host.databases, "w") as f:
        json.dump([{"name": db, "dll": "database", "init": "_make_Database_Registrar", "args": "-c mysql"}], f)
    rep.add("### Copy from SQLite into MariaDB", "",
            "`dbhost copy copysrc %s --table t --create --quiet`: the %s-row table of the export (integer, "
            "double, 20-byte text, nullable text) from a SQLite file into a database on the server (one "
            "transaction, the source's rows streamed into multi-row INSERTs); the destination table is dropped "
            "before each run, outside the timing; %d runs after a warm-up run." % (copy_db, num(n), ctx.server_rounds), "")
    rep.table(["measure", "figure"], [
        ["rate, %s rows" % num(n), fmt_spread([n / m["wall"] for m in copies], lambda x: fmt_rate(x, " rows/s"))],
        ["time, %s rows" % num(n), fmt_spread([m["wall"] for m in copies], fmt_time)],
        ["peak resident set, %s rows" % num(small), fmt_kib(med([m["peak"] for m in copy_small]))],
        ["peak resident set, %s rows" % num(n), fmt_kib(med([m["peak"] for m in copies]))],
    ])


def section_redis(ctx, rep):
    port = os.environ.get("TESSARK_TEST_REDIS_PORT")
    rep.add("## Redis beside redis-benchmark", "")
    if not port:
        rep.add("Not run: no Redis server (scripts/bench starts one through scripts/servers.sh).", "")
        return
    password = os.environ["TESSARK_TEST_REDIS_PASSWORD"]
    bench = os.path.join(ctx.build, "bin", "redis_bench")
    requests = 100000 if not ctx.quick else 20000
    got = {"redis-benchmark SET": [], "redis-benchmark GET": [], "ours SET": [], "ours GET": []}
    log("redis: %d rounds of SET/GET" % ctx.server_rounds)
    for _ in range(ctx.server_rounds + 1):
        # The password is this run's random one, on loopback, gone with the server.
        out = subprocess.run(["redis-benchmark", "-h", "127.0.0.1", "-p", port, "-a", password, "-c", "1", "-P", "1",
                              "-t", "set,get", "-d", "100", "-n", str(requests), "--csv"],
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True).stdout.decode()
        theirs = {}
        for line in out.splitlines():
            f = [x.strip('"') for x in line.split(",")]
            if f and f[0] in ("SET", "GET"):
                theirs[f[0]] = float(f[1])
        ours = {b["name"].split("/")[0][3:].upper(): b["items_per_second"]
                for b in gbench(bench, ["--benchmark_filter=BM_(Set|Get)", "--benchmark_min_time=%g" % ctx.redis_time])}
        if _ == 0:
            continue  # the warm-up round
        for op in ("SET", "GET"):
            got["redis-benchmark " + op].append(theirs[op])
            got["ours " + op].append(ours[op])
    rep.add("SET and GET of a 100-byte value on one connection with one request in flight: `kv::Connection` "
            "(`bench/redis_bench.cpp`) beside `redis-benchmark -c 1 -P 1 -t set,get -d 100 -n %s`, alternating, "
            "%d rounds after a warm-up round, on a throw-away server (scripts/servers.sh). Ratio: ours divided by "
            "theirs, in requests per second (higher is better)." % (num(requests), ctx.server_rounds), "")
    rows = []
    for op in ("SET", "GET"):
        a, b = got["ours " + op], got["redis-benchmark " + op]
        r = [x / y for x, y in zip(a, b)]
        rows.append([op, fmt_spread(a, lambda x: "%s/s" % num(x)), fmt_spread(b, lambda x: "%s/s" % num(x)),
                     fmt_spread(r, fmt_ratio), "at least 0.9x",
                     rep.goal("Redis %s vs redis-benchmark" % op, "at least 0.9x", fmt_ratio(med(r)), med(r) >= 0.9)])
    rep.table(["operation", "ours", "redis-benchmark", "ratio", "goal", ""], rows)

    keys = [10000, ctx.keys]
    runs = {}
    n = ctx.keys
    # Backup and restore of n keys beside the server's own client, alternating: ours through the
    # library (one process: fill, backup, restore), theirs `redis-cli --rdb` (the server's snapshot,
    # fork included) and `redis-cli --pipe` of the RESTORE commands of the same keys (made here from
    # their dumps, outside the timing), each after a fill of the same keys.
    pipe_file = os.path.join(ctx.work, "redis-restore.resp")
    rdb_file = os.path.join(ctx.work, "redis-dump.rdb")
    log("redis: RESTORE commands of %d keys" % n)
    subprocess.run([bench, "--restore-pipe", pipe_file, str(n)], check=True, stdout=subprocess.DEVNULL)
    cli = ["redis-cli", "-h", "127.0.0.1", "-p", port]
    cli_env = dict(os.environ, REDISCLI_AUTH=password)
    bench_env = dict(os.environ, TESSARK_BENCH_KEYS=",".join(map(str, keys)))

    def ours():
        b = gbench(bench, ["--benchmark_filter=^BM_Backup_Restore/%d/" % n], bench_env)[0]
        runs.setdefault(("Backup_Restore", n), []).append(b)
        return b

    def theirs_backup():
        # As users run it (the server waits repl-diskless-sync-delay, 5 s by default, for more
        # replicas before it forks), and without that wait.
        subprocess.run([bench, "--fill", str(n)], check=True, stdout=subprocess.DEVNULL)
        as_is = measure(cli + ["--rdb", rdb_file], cli_env)
        delay = subprocess.run(cli + ["CONFIG", "GET", "repl-diskless-sync-delay"], env=cli_env, check=True,
                               stdout=subprocess.PIPE).stdout.decode().split()[-1]
        subprocess.run(cli + ["CONFIG", "SET", "repl-diskless-sync-delay", "0"], env=cli_env, check=True,
                       stdout=subprocess.DEVNULL)
        try:
            at_once = measure(cli + ["--rdb", rdb_file], cli_env)
        finally:
            subprocess.run(cli + ["CONFIG", "SET", "repl-diskless-sync-delay", delay], env=cli_env, check=True,
                           stdout=subprocess.DEVNULL)
        return {"wall": as_is["wall"], "at_once": at_once["wall"]}

    def theirs_restore():
        return measure(cli + ["--pipe"], cli_env, stdin=pipe_file)

    rounds = 2 if n > 100000 else ctx.server_rounds
    log("redis: backup and restore of %d keys beside redis-cli, %d rounds" % (n, rounds))
    got = alternate({"ours": ours, "redis-cli --rdb": theirs_backup, "redis-cli --pipe": theirs_restore}, rounds)
    del runs[("Backup_Restore", n)][:-rounds]  # the warm-up round
    for n_ in keys:
        for case in ("Scan", "Backup_Restore"):
            if (case, n_) in runs:
                continue
            log("redis: %s of %d keys" % (case, n_))
            times = 1 if n_ > 100000 else ctx.server_rounds
            for _ in range(times):
                b = gbench(bench, ["--benchmark_filter=^BM_%s/%d/" % (case, n_)], bench_env)[0]
                runs.setdefault((case, n_), []).append(b)
    rep.add("Scan of N keys through `make_scan(\"*\")` and backup and restore through `Manager::backup` / "
            "`Manager::restore` into a folder channel (100-byte values, one key in a thousand with an expiry), each "
            "size in a process of its own (peak memory is the whole process's); %d runs at 10,000 keys, at %s keys "
            "the %d rounds of the comparison below." % (ctx.server_rounds, num(n), rounds), "")
    rows = []
    for n_ in keys:
        scan, br = runs[("Scan", n_)], runs[("Backup_Restore", n_)]
        rows.append([num(n_), fmt_spread([n_ / seconds(b) for b in scan], lambda x: "%s keys/s" % num(x)),
                     fmt_kib(max(b["peak_rss_kb"] for b in scan)),
                     fmt_spread([b["backup_keys_per_s"] for b in br], lambda x: "%s keys/s" % num(x)),
                     fmt_spread([b["restore_keys_per_s"] for b in br], lambda x: "%s keys/s" % num(x)),
                     fmt_kib(max(b["peak_rss_kb"] for b in br))])
    rep.table(["keys", "scan", "scan peak memory", "backup", "restore", "backup+restore peak memory"], rows)
    s0, s1 = (max(b["peak_rss_kb"] for b in runs[("Scan", n_)]) for n_ in keys)
    b0, b1 = (max(b["peak_rss_kb"] for b in runs[("Backup_Restore", n_)]) for n_ in keys)
    rep.add("Peak memory, %s keys against 10,000: scan %s (goal within 1.2x: %s; the scan keeps a 64-bit "
            "fingerprint per key yielded so that a key the server returns twice is yielded once, see "
            "docs/DESIGN.md), backup and restore %s (goal within 1.2x: %s)." % (
                num(ctx.keys), fmt_ratio(s1 / s0),
                rep.goal("Redis scan peak memory, %s vs 10,000 keys" % num(ctx.keys), "within 1.2x", fmt_ratio(s1 / s0),
                         s1 / s0 <= 1.2),
                fmt_ratio(b1 / b0),
                rep.goal("Redis backup peak memory, %s vs 10,000 keys" % num(ctx.keys), "within 1.2x", fmt_ratio(b1 / b0),
                         b1 / b0 <= 1.2)), "")

    rep.add("Backup and restore of %s keys beside the server's own client, alternating, %d rounds after a warm-up "
            "round, each side on the same keys made afresh: ours `Manager::backup` and `Manager::restore` (the "
            "restore loads staging keys and then replaces the live ones, see the README) in keys per second, theirs "
            "`redis-cli --rdb FILE` (the server's snapshot of every logical database, fork included; as it runs on "
            "a server with its defaults, which waits `repl-diskless-sync-delay`, 5 s, before it forks, and with "
            "that wait set to 0) and `redis-cli --pipe` of the keys' `RESTORE ... REPLACE` commands (straight over "
            "the live keys, no staging), whole program runs. Ratio: ours divided by theirs, per round (higher is "
            "better). Ours asks the server for 4 commands a key to back it up (`SCAN`, `MEMORY USAGE` for the size "
            "of the pieces, `PTTL`, `DUMP`) where the snapshot serializes in a forked process, and 3 to restore it "
            "(`RESTORE` into a staging key, a walk of the live keys, `RENAME`) where the pipe runs 1."
            % (num(n), rounds), "")
    ours_b = [b["backup_keys_per_s"] for b in got["ours"]]
    ours_r = [b["restore_keys_per_s"] for b in got["ours"]]
    theirs_b = [n / m["wall"] for m in got["redis-cli --rdb"]]
    theirs_b0 = [n / m["at_once"] for m in got["redis-cli --rdb"]]
    theirs_r = [n / m["wall"] for m in got["redis-cli --pipe"]]
    rows = []
    for what, a, b, tool in (("backup", ours_b, theirs_b, "redis-cli --rdb"),
                             ("backup", ours_b, theirs_b0, "redis-cli --rdb, no sync delay"),
                             ("restore", ours_r, theirs_r, "redis-cli --pipe")):
        r = [x / y for x, y in zip(a, b)]
        rows.append([what, fmt_spread(a, lambda x: "%s keys/s" % num(x)),
                     "`%s` %s" % (tool, fmt_spread(b, lambda x: "%s keys/s" % num(x))), fmt_spread(r, fmt_ratio),
                     "at least 0.5x",
                     rep.goal("Redis %s of %s keys vs %s" % (what, num(n), tool), "at least 0.5x", fmt_ratio(med(r)),
                              med(r) >= 0.5)])
    rep.table(["operation", "ours", "theirs", "ratio", "goal", ""], rows)


def section_backup(ctx, rep):
    work = ctx.work
    db = os.path.join(work, "backup-source.db")
    log("backup: making %d rows of 1000 bytes" % ctx.blob_rows)
    sqlite_db(db, SQLITE_BLOBS, ctx.blob_rows)
    size = os.path.getsize(db)
    host = sqlite_host(ctx.build, work, "backup", db, ', "backup-pages-number": -1, "backup-sleep-msec": 0')
    target = os.path.join(work, "backup-shell.db")
    folder = os.path.join(work, "backup-dbhost")
    bench = os.path.join(ctx.build, "bin", "sqlite_bench")
    benv = dict(os.environ, TESSARK_BENCH_DIR=os.path.join(work, "sqlite-bench-backup"), TESSARK_BENCH_BACKUP_DB=db)
    inproc = {0: [], 1: []}

    def shell():
        if os.path.exists(target):
            os.unlink(target)
        return measure(["sqlite3", db, ".backup '%s'" % target])

    def ours():
        shutil.rmtree(folder, ignore_errors=True)
        return host.run("backup", "--to", folder, "--quiet")

    def in_process():
        for b in gbench(bench, ["--benchmark_filter=BM_Backup_All_Pages"], benv):
            inproc[int(b["name"].split("streamed:")[1].split("/")[0])].append(seconds(b))
        return {"wall": 0, "cpu": 0, "peak": 0}

    log("backup: %d rounds" % ctx.rounds)
    got = alternate({"sqlite3 .backup": shell, "dbhost backup": ours, "in process": in_process}, ctx.rounds)
    inproc = {k: v[-ctx.rounds:] for k, v in inproc.items()}
    r, rc = ratios(got["dbhost backup"], got["sqlite3 .backup"]), ratios(got["dbhost backup"], got["sqlite3 .backup"], "cpu")
    rep.add("## SQLite backup beside `sqlite3 .backup`", "",
            "A %s MB database (%s rows of 1,000 bytes, made by the shell), all pages in one step: `dbhost backup --to "
            "DIR` (the backup set: the file published by rename, its catalog) beside `sqlite3 FILE \".backup COPY\"`, "
            "whole program runs, and the plug-in's backup alone in process (`sqlite_bench`, into a folder channel "
            "and through a stream), alternating, %d rounds after a warm-up round. dbhost forces each stream "
            "to disk (fsync) before it gives it its name, so that a backup reported done survives a crash; the "
            "shell's copy is left in the page cache." % (num(size / 1e6), num(ctx.blob_rows), ctx.rounds), "")
    shell_w = [m["wall"] for m in got["sqlite3 .backup"]]
    rep.table(["path", "time", "ratio to the shell", "goal", ""], [
        ["`sqlite3 FILE \".backup COPY\"`", fmt_spread(shell_w, fmt_time), "1.00x", "", ""],
        ["`dbhost backup --to DIR`", fmt_spread([m["wall"] for m in got["dbhost backup"]], fmt_time),
         "%s (CPU %s)" % (fmt_spread(r, fmt_ratio), fmt_spread(rc, fmt_ratio)), "within 1.2x",
         rep.goal("SQLite backup: dbhost backup vs sqlite3 .backup", "within 1.2x", fmt_ratio(med(r)), med(r) <= 1.2)],
        ["in process, into a folder channel", fmt_spread(inproc[0], fmt_time),
         fmt_spread([x / y for x, y in zip(inproc[0], shell_w)], fmt_ratio), "", ""],
        ["in process, through a stream", fmt_spread(inproc[1], fmt_time),
         fmt_spread([x / y for x, y in zip(inproc[1], shell_w)], fmt_ratio), "", ""],
    ])


# ---------------------------------------------------------------------------------------------
# The machine and the peers

def first_line(cmd):
    try:
        out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30).stdout.decode()
        return out.strip().splitlines()[0] if out.strip() else "?"
    except (OSError, subprocess.TimeoutExpired):
        return "not installed"


def machine(ctx):
    model = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem = int(f.readline().split()[1])
    mariadbd = shutil.which("mariadbd") or "/usr/sbin/mariadbd"
    compiler = "?"
    cache = os.path.join(ctx.build, "CMakeCache.txt")
    if os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    compiler = first_line([line.split("=", 1)[1].strip(), "--version"])
    return {
        "cpu": model, "cores": os.cpu_count(), "memory": "%s GiB" % num(mem / 1048576, 1),
        "kernel": platform.release(), "compiler": compiler,
        "sqlite3": first_line(["sqlite3", "--version"]).split(" ")[0],
        "python": platform.python_version(),
        "python sqlite3": __import__("sqlite3").sqlite_version,
        "mariadb client": first_line(["mariadb", "--version"]),
        "mariadb server": first_line([mariadbd, "--version"]),
        "mariadb-dump": first_line(["mariadb-dump", "--version"]),
        "redis-server": first_line(["redis-server", "--version"]),
        "redis-benchmark": first_line(["redis-benchmark", "--version"]),
    }


# ---------------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True)
    ap.add_argument("--quick", action="store_true", help="small sizes and fewer rounds (a few minutes)")
    ap.add_argument("--out", default=os.path.join(ROOT, "docs", "BENCHMARKS.md"))
    ap.add_argument("--only", default=",".join(SECTIONS))
    ap.add_argument("--build-seconds", type=float, default=None, help="the build's time, for the report")
    ctx = ap.parse_args()
    ctx.build = os.path.abspath(ctx.build)
    only = [s for s in ctx.only.split(",") if s]
    for s in only:
        if s not in SECTIONS:
            sys.exit("unknown section %s (%s)" % (s, ", ".join(SECTIONS)))
    if ctx.quick:
        ctx.rows, ctx.keys, ctx.blob_rows = 100000, 100000, 20000
        ctx.rounds, ctx.start_rounds, ctx.server_rounds = 3, 10, 2
        ctx.min_time, ctx.redis_time = 0.1, 0.5
    else:
        ctx.rows, ctx.keys, ctx.blob_rows = 1000000, 1000000, 200000
        ctx.rounds, ctx.start_rounds, ctx.server_rounds = 5, 30, 3
        ctx.min_time, ctx.redis_time = 0.5, 2.0
    for tool in ("/usr/bin/time", "sqlite3"):
        if not shutil.which(tool):
            sys.exit("bench: %s is missing (scripts/setup installs it)" % tool)

    started = time.time()
    load_before = loadavg()
    info = machine(ctx)
    rep = Report()
    work = tempfile.mkdtemp(prefix="tessark-bench-")
    ctx.work = work
    failures = []
    loads = []
    try:
        for name in only:
            load = loadavg()
            t0 = time.time()
            try:
                globals()["section_" + name](ctx, rep)
            except (Failed, subprocess.CalledProcessError, OSError, KeyError, IndexError, ValueError) as e:
                log("%s failed: %s" % (name, e))
                failures.append(name)
                rep.add("**The %s section failed:**" % name, "", "```", str(e).strip()[-1500:], "```", "")
            loads.append((name, load, loadavg(), time.time() - t0))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    elapsed = time.time() - started
    load_after = loadavg()

    head = ["# Benchmarks", "",
            "Generated by `scripts/bench%s` (`bench/run.py`); do not edit by hand: run it again. Every figure is "
            "the median of several runs with the smallest and largest in brackets; every comparison is a ratio "
            "(ours divided by theirs, or by the floor; for rates, ours divided by theirs, higher is better) "
            "taken per round, the sides run alternately (A B A B ...). Program runs are measured whole, "
            "start included: wall time, CPU time (user + system, from `wait4`) and peak resident set "
            "(through time(1); the start-up runs go without it). Goals are judged on "
            "the median wall-time ratio; the CPU-time ratio is beside it because it is steadier when the "
            "machine is shared. Timing never enters a test." % (" --quick" if ctx.quick else ""), "",
            "## The run", ""]
    rows = [["mode", "%s (%s rows exported, %s Redis keys, %s rounds)" % (
                "quick" if ctx.quick else "full", num(ctx.rows), num(ctx.keys), ctx.rounds)],
            ["date (UTC)", time.strftime("%Y-%m-%d %H:%M", time.gmtime(started))],
            ["CPU", "%s, %d cores" % (info["cpu"], info["cores"])],
            ["memory, kernel", "%s, Linux %s" % (info["memory"], info["kernel"])],
            ["load average (1, 5, 15 min)", "before %s; after %s" % (load_before, load_after)],
            ["build", "Release, %s%s" % (info["compiler"], "" if ctx.build_seconds is None else
                                         " (build %s)" % fmt_time(ctx.build_seconds))],
            ["time of the run", fmt_time(elapsed)]]
    for k in ("sqlite3", "python", "python sqlite3", "mariadb client", "mariadb server", "mariadb-dump",
              "redis-server", "redis-benchmark"):
        rows.append([k, info[k]])
    r = Report()
    r.table(["", ""], rows)
    head += r.lines
    head += ["Load average at the start and end of each section (a load above the number of cores means "
             "other work shared the machine and the absolute figures are slower than on a quiet one; the "
             "ratios of alternating runs are the figures to trust):", ""]
    r = Report()
    r.table(["section", "load before", "load after", "time"], [[n, a, b, fmt_time(t)] for n, a, b, t in loads])
    head += r.lines
    head += ["## Goals", ""]
    r = Report()
    r.table(["measure", "goal", "figure", ""], [[w, g, f, met_text(m)] for w, g, f, m in rep.goals])
    head += r.lines
    missed = [g for g in rep.goals if not g[3]]
    head += ["%d of %d goals met%s." % (len(rep.goals) - len(missed), len(rep.goals),
                                         "" if not failures else "; sections that failed: " + ", ".join(failures)), ""]
    # What was learnt from the figures (causes of missed goals, profiles) is written by hand below
    # the marker and kept from one run to the next.
    notes = ""
    if os.path.exists(ctx.out):
        with open(ctx.out) as f:
            old = f.read()
        if NOTES_MARKER in old:
            notes = old[old.index(NOTES_MARKER):]
    with open(ctx.out, "w") as f:
        f.write("\n".join(head + rep.lines).rstrip() + "\n")
        if notes:
            f.write("\n" + notes.rstrip() + "\n")
    log("wrote %s in %s (load before %s, after %s)" % (ctx.out, fmt_time(elapsed), load_before, load_after))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
