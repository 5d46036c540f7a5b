#!/usr/bin/python3
"""drvgw's event history in SQLite: each kind of event with its fields, the
API's filters, paging and CSV, retention, a full queue, a gateway killed
while writing, a place it cannot write. A real broker, mcsim, drvgw, and
Python's sqlite3 to look at the database as an auditor would.

Run: test_history.py BIN_FOLDER   (under Debian's /usr/bin/python3)"""
import json
import os
import re
import signal
import sqlite3
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import wait_until  # noqa: E402
from test_admin import AdminCase  # noqa: E402
from test_web import InBrowser  # noqa: E402

ISO_MS = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
KEYS = ["channel", "detail", "id", "kind", "origin", "result", "state", "station", "tag", "time", "value", "who"]


class HistoryCase(AdminCase):
    """Line1 and Line2 with users of every role (AdminCase), and a history."""

    history_extra = ""

    def setUp(self):
        super().setUp()
        self.db = os.path.join(self.d, "history.db")

    def start_gateway(self, web_extra="", gateway_extra="", tables="", env=None):
        history = f'[history]\npath = "{self.db}"\n{self.history_extra}\n'
        super().start_gateway(web_extra, gateway_extra, history + tables, env)

    def events(self, **query):
        q = "&".join(f"{k}={v}" for k, v in query.items())
        status, body, _ = self.http("GET", "/api/history" + (f"?{q}" if q else ""))
        self.assertEqual(status, 200, body)
        return json.loads(body)["events"]

    def find(self, predicate, seconds=10, **query):
        return wait_until(lambda: next((e for e in self.events(**query) if predicate(e)), None), seconds)


class Record(HistoryCase):
    history_extra = "values = true\n"

    def test_each_kind_of_event_with_its_fields(self):
        self.start_gateway()
        start = self.find(lambda e: e["kind"] == "gateway" and e["state"] == "start")
        self.assertEqual(sorted(start), KEYS)
        self.assertEqual((start["origin"], start["detail"]), ("gateway", "2 channels"))
        self.assertTrue(ISO_MS.match(start["time"]), start["time"])
        self.assertTrue(self.find(lambda e: e["state"] == "connected", kind="broker"))
        ok = self.find(lambda e: e["station"] == "P7" and e["state"] == "ok", kind="station")
        self.assertEqual(set(json.loads(ok["detail"])), {"polls", "poll_failures", "controls", "control_failures"})
        # a station falls silent and comes back; the channel with it
        self.sim.cmd("fault 7 silent on")
        fault = self.find(lambda e: e["station"] == "P7" and e["state"] == "fault", 15, kind="station")
        self.assertGreater(json.loads(fault["detail"])["poll_failures"], 0)
        self.assertTrue(self.find(lambda e: e["state"] == "fault", kind="channel", channel="Line1"))
        self.sim.cmd("fault 7 silent off")
        self.assertTrue(self.find(lambda e: e["station"] == "P7" and e["state"] == "ok" and e["id"] > fault["id"],
                                  15, kind="station"))
        # a write and a station command, with who made them
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))
        write = self.find(lambda e: e["tag"] == "P7/O1", kind="write")
        self.assertEqual({k: write[k] for k in ("channel", "station", "origin", "who", "result")},
                         {"channel": "Line1", "station": "P7", "origin": "web", "who": "ada@127.0.0.1",
                          "result": "done"})
        self.auth = "ann:a-pw"  # a viewer's write is refused before it reaches the gateway's entry
        self.assertEqual(self.write("P7/O1")[0], 403)
        self.auth = "otto:o-pw"
        self.assertEqual(self.write("P2/I1")[0], 200)  # an input: refused by the entry
        refused = self.find(lambda e: e["tag"] == "P2/I1", kind="write")
        self.assertEqual((refused["result"], refused["who"]), ("refused", "otto@127.0.0.1"))
        self.assertTrue(refused["detail"])
        self.http("POST", "/api/station", {"channel": "Line1", "station": "P2", "command": "reset"})
        command = self.find(lambda e: e["station"] == "P2", kind="station_command")
        self.assertEqual((command["result"], command["who"]), ("done", "otto@127.0.0.1"))
        # a value change
        self.sim.cmd("status 2 0x10")
        value = self.find(lambda e: e["tag"] == "P2/I4" and e["value"] == 1, kind="value")
        self.assertEqual(value["station"], "P2")
        # settings and a scan, by an admin
        self.auth = "ada:d-pw"
        got = self.settings()
        etag = got.pop("etag")
        self.assertEqual(self.put(got, etag)[0], 200)
        settings = self.find(lambda e: True, kind="settings")
        self.assertEqual((settings["result"], settings["who"], settings["detail"]), ("saved", "ada@127.0.0.1", self.cfg))
        got["retries"] = 99
        self.assertEqual(self.put(got, self.settings()["etag"])[0], 422)
        self.assertTrue(self.find(lambda e: e["result"] == "refused" and "retries" in e["detail"], kind="settings"))
        self.assertEqual(self.scan({"from": 0, "to": 3, "timeout_ms": 50})[0], 200)
        scans = self.find(lambda e: e["result"] == "done", kind="scan") and self.events(kind="scan")
        self.assertEqual([e["result"] for e in scans], ["done", "started"])
        self.assertIn("done, 2 answered", scans[0]["detail"])  # stations 1 and 2 of 0-3
        # a reload, the broker lost and back, a stop
        self.gw.signal(signal.SIGHUP)
        self.assertTrue(self.find(lambda e: e["state"] == "reload" and e["result"] == "done", kind="gateway"))
        self.broker.stop()
        self.assertTrue(self.find(lambda e: e["state"] == "disconnected", 15, kind="broker"))
        self.broker.start()
        self.assertTrue(self.find(lambda e: e["state"] == "connected" and e["id"] > start["id"] + 5, 20,
                                  kind="broker"))
        self.gw.stop()
        self.gw = None
        with sqlite3.connect(self.db) as db:
            last = db.execute("SELECT kind, state FROM events ORDER BY id DESC LIMIT 1").fetchone()
            kinds = {k for (k,) in db.execute("SELECT DISTINCT kind FROM events")}
        self.assertEqual(last, ("gateway", "stop"))
        self.assertEqual(kinds, {"station", "channel", "write", "station_command", "settings", "scan", "gateway",
                                 "broker", "value"})

    def test_filters_paging_and_the_spreadsheets_csv(self):
        self.start_gateway()
        for _ in range(6):
            self.assertEqual(self.write("펌프1/O1"), (200, {"result": "done"}))
        # (the writer gathers for a moment before it writes)
        self.assertTrue(wait_until(lambda: len(self.events(kind="write")) == 6, 5))
        everything = self.events(limit=1000)
        ids = [e["id"] for e in everything]
        self.assertEqual(ids, sorted(ids, reverse=True))
        # pages of 4 by before=, together the whole
        pages, before = [], ids[0] + 1  # (from the newest seen: more may come meanwhile)
        while True:
            page = self.events(limit=4, before=before)
            if not page:
                break
            pages += page
            before = page[-1]["id"]
        self.assertEqual([e["id"] for e in pages], ids)
        writes = self.events(kind="write", station=urllib_quote("펌프1"), channel="Line1")
        self.assertEqual(len(writes), 6)
        self.assertTrue(all(e["tag"] == "펌프1/O1" for e in writes))
        middle = writes[3]["time"]
        self.assertEqual([e["id"] for e in self.events(kind="write", since=middle)], [e["id"] for e in writes[:4]])
        self.assertEqual([e["id"] for e in self.events(kind="write", until=middle)], [e["id"] for e in writes[3:]])
        for bad in ("kind=nothing", "limit=0", "limit=1001", "since=yesterday", "before=x"):
            self.assertEqual(self.http("GET", "/api/history?" + bad)[0], 400, bad)
        status, body, headers = self.http("GET", "/api/history.csv?kind=write")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/csv"))
        self.assertTrue(body.startswith(b"\xef\xbb\xbfid,time,kind,channel,station,tag,state,value,origin,who,result,detail\r\n"))
        rows = body.decode("utf-8-sig").splitlines()[1:]
        self.assertEqual(len(rows), 6)
        self.assertIn(",write,Line1,펌프1,펌프1/O1,,,web,ada@127.0.0.1,done,", rows[0])
        # a viewer reads it too
        self.auth = "ann:a-pw"
        self.assertEqual(len(self.events(kind="write")), 6)

    def test_the_csv_holds_no_formula(self):
        self.start_gateway()
        # any broker client can put words into the history: commands to tags nobody has
        watch = gwtest.Watcher(self.broker.port, "krandolix/w/#")
        try:
            self.assertTrue(watch.wait_value("krandolix/w/online", "1"))  # (connected)
            # (+ cannot be in a topic: a wildcard)
            for tag in ("=cmd|' /C calc'!A0", "@SUM(1)", "-2-3"):
                watch.publish(f"krandolix/w/Line1/{tag}/set", "1")
            self.assertTrue(wait_until(lambda: len(self.events(kind="write")) == 3, 10), self.gw.text())
        finally:
            watch.close()
        status, body, _ = self.http("GET", "/api/history.csv?kind=write")
        self.assertEqual(status, 200)
        rows = body.decode("utf-8-sig").splitlines()[1:]
        cells = [c for row in rows for c in row.split(",")]
        self.assertEqual([c for c in cells if c[:1] in ("=", "@", "+", "-", "\t")], [], rows)
        self.assertIn("'=cmd|' /C calc'!A0", body.decode("utf-8-sig"))
        # and a tag nobody has is recorded with no station
        self.assertEqual({e["station"] for e in self.events(kind="write")}, {None})


def urllib_quote(text):
    import urllib.parse
    return urllib.parse.quote(text)


class Keep(HistoryCase):
    history_extra = "days = 90\nmax_rows = 200\n"

    def test_retention_by_days_and_by_rows(self):
        self.start_gateway()
        self.assertTrue(self.find(lambda e: e["state"] == "start", kind="gateway"))
        self.gw.stop()
        now = int(time.time() * 1000)
        with sqlite3.connect(self.db) as db:
            db.executemany("INSERT INTO events (time, kind, detail) VALUES (?, 'gateway', 'old')",
                           [(now - 100 * 86400000 + i,) for i in range(3000)])
            db.executemany("INSERT INTO events (time, kind, detail) VALUES (?, 'gateway', 'recent')",
                           [(now - 86400000 + i,) for i in range(500)])
        self.gw.start()

        def counts():
            with sqlite3.connect(self.db) as db:
                return dict(db.execute("SELECT detail, count(*) FROM events WHERE detail IN ('old', 'recent') "
                                       "GROUP BY detail").fetchall()), db.execute("SELECT count(*) FROM events").fetchone()[0]
        self.assertTrue(wait_until(lambda: counts()[1] <= 200, 20), counts())
        kept, total = counts()
        self.assertNotIn("old", kept)  # older than 90 days: gone
        self.assertGreater(kept.get("recent", 0), 100)  # the newest 200 rows stay
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")


class Faults(HistoryCase):
    def test_slow_queries_hold_up_no_other_client(self):
        # a history of 600 000 events, and twelve clients asking at once for
        # the oldest few, which no index finds (each query reads every row),
        # while another reads the state: the queries run one after another on
        # the page's worker, and its thread goes on answering
        self.start_gateway()
        self.assertTrue(self.find(lambda e: e["state"] == "start", kind="gateway"))
        self.gw.stop()
        now = int(time.time() * 1000)
        with sqlite3.connect(self.db) as db:
            db.executemany("INSERT INTO events (time, kind, channel, detail) VALUES (?, 'gateway', 'Line1', ?)",
                           [(now - 3600000 + i, "bulk %d" % i) for i in range(600000)])
        self.gw.start()

        def answers():
            try:
                return self.http("GET", "/api/state")[0] == 200
            except OSError:
                return False
        self.assertTrue(wait_until(answers, 20), self.gw.text())
        query_times = []

        def asker():
            for _ in range(3):
                started = time.monotonic()
                status = self.http("GET", f"/api/history.csv?until={now - 3600000 + 10}")[0]
                query_times.append(time.monotonic() - started)
                self.assertIn(status, (200, 503))

        threads = [threading.Thread(target=asker) for _ in range(12)]
        began = time.monotonic()
        for t in threads:
            t.start()
        slowest = 0
        while any(t.is_alive() for t in threads):
            started = time.monotonic()
            self.assertEqual(self.http("GET", "/api/state")[0], 200)
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.02)
        for t in threads:
            t.join()
        busy = time.monotonic() - began
        print(f"(36 queries in {busy * 1000:.0f} ms, {min(query_times) * 1000:.0f}-{max(query_times) * 1000:.0f} "
              f"ms each with their wait; the state's slowest answer meanwhile {slowest * 1000:.0f} ms)")
        # (one after another they kept the worker busy this long: on the page's
        # own thread, they would have held the state's answers as long)
        self.assertGreater(busy, 0.5)
        self.assertLess(slowest, 0.25)

    def test_a_full_queue_drops_and_counts_and_nobody_waits(self):
        hold = os.path.join(self.d, "hold")
        open(hold, "w").close()
        self.start_gateway(env={"KRANDOLIX_HISTORY_HOLD": hold, "KRANDOLIX_HISTORY_QUEUE": "20"})
        for _ in range(30):
            self.http("POST", "/api/station", {"channel": "Line1", "station": "P2", "command": "reset"})
        self.assertTrue(wait_until(lambda: "events not recorded (the queue was full" in self.gw.text(), 10),
                        self.gw.text())
        metric = lambda name: float(re.search(rf"^{name} (\S+)$", self.http("GET", "/metrics")[1].decode(),
                                              re.M).group(1))
        # (the figures are made once a second)
        self.assertTrue(wait_until(lambda: metric("krandolix_history_dropped_total") >= 10, 5))
        self.assertEqual(metric("krandolix_history_queue"), 20)
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))  # nobody waited
        os.remove(hold)
        self.assertTrue(wait_until(lambda: metric("krandolix_history_queue") == 0, 5))
        self.assertEqual(self.write("P2/O1"), (200, {"result": "done"}))
        self.assertTrue(self.find(lambda e: e["tag"] == "P2/O1", kind="write"))
        # what was queued is there; what came while the queue was full is not
        commands = self.events(kind="station_command", limit=1000)
        self.assertTrue(0 < len(commands) <= 20, len(commands))

    def test_killed_while_writing_the_database_opens_whole_and_complete(self):
        self.start_gateway()
        answered, stop = [], threading.Event()

        def burst():
            while not stop.is_set():
                try:
                    if self.write("P7/O1")[0] == 200:
                        answered.append(time.time())
                except OSError:
                    return
        threads = [threading.Thread(target=burst) for _ in range(3)]
        for t in threads:
            t.start()
        time.sleep(3)
        killed = time.time()
        self.gw.proc.kill()
        self.gw.proc.wait()
        self.gw.log.close()
        stop.set()
        for t in threads:
            t.join(10)
        self.gw = None
        # in whole ms, as the database keeps times: an answer in the same ms as
        # the cut belongs after it, as its event does
        cut = int((killed - 1) * 1000)
        before = [t for t in answered if int(t * 1000) < cut]
        self.assertGreater(len(before), 10)
        with sqlite3.connect(self.db) as db:
            self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
            recorded = db.execute("SELECT count(*) FROM events WHERE kind = 'write' AND time < ?",
                                  (cut,)).fetchone()[0]
        self.assertGreaterEqual(recorded, len(before))

    def test_check_names_the_history_and_a_second_gateway_is_refused(self):
        self.start_gateway()
        path = self.gw.path
        check = lambda: subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", path],
                                       capture_output=True, text=True, timeout=30)
        r = check()
        self.assertEqual(r.returncode, 2, r.stdout)  # (this one runs on it)
        self.assertIn(f"history in {self.db}: 90 days, 1000000 events at most", r.stdout)
        self.assertIn("another gateway keeps its history in", r.stderr)
        # a second gateway on the same database does not start, and the first goes on
        second = gwtest.Gateway(self.d, open(self.gw.path).read().replace(f"port = {self.port}",
                                                                          f"port = {gwtest.free_port()}"),
                                name="second")
        second.start()
        self.assertEqual(second.proc.wait(30), 2)
        self.assertIn("another gateway keeps its history in", second.text())
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))
        self.gw.stop()
        self.gw = None
        r = check()
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_place_it_cannot_write_and_a_full_disk(self):
        blocker = os.path.join(self.d, "not-a-folder")
        open(blocker, "w").close()
        self.db = os.path.join(blocker, "history.db")
        self.start_gateway()
        self.assertTrue(wait_until(lambda: "history: " + self.db + ": cannot open" in self.gw.text(), 10))
        self.assertIn("the gateway goes on without history", self.gw.text())
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))
        status, body, _ = self.http("GET", "/metrics")
        self.assertIn("krandolix_history_ok 0", body.decode())
        self.gw.stop()
        # a disk that fills: the database may not grow beyond a few pages
        self.db = os.path.join(self.d, "history.db")
        self.history_extra = "values = true\n"
        self.start_gateway(env={"KRANDOLIX_HISTORY_MAX_PAGES": "7"})
        for n in range(60):
            self.sim.cmd(f"status 2 {n % 2 and 0xFF or 0}")
            time.sleep(0.25)
            if "cannot write" in self.gw.text():
                break
        self.assertTrue(wait_until(lambda: "cannot write: database or disk is full" in self.gw.text(), 10),
                        self.gw.text())
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))
        self.assertEqual(self.state_or_none()["channels"][0]["state"], "ok")


class Page(InBrowser, HistoryCase):
    def test_the_history_tab_shows_a_fault_its_recovery_and_who_wrote(self):
        self.start_gateway()
        self.sim.cmd("fault 7 silent on")
        fault = self.find(lambda e: e["station"] == "P7" and e["state"] == "fault", 15, kind="station")
        self.sim.cmd("fault 7 silent off")
        self.assertTrue(self.find(lambda e: e["station"] == "P7" and e["state"] == "ok" and e["id"] > fault["id"],
                                  15, kind="station"))
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))
        self.browser.get(f"http://ada:d-pw@127.0.0.1:{self.port}/")
        self.wait(lambda: self.css("#link-state[data-state='live']"), 15)
        self.wait(lambda: self.css("#tabs button:last-child") and "History" in self.css("#tabs button:last-child")[0].text)
        self.css("#tabs button:last-child")[0].click()
        view = "section.history-view"
        self.wait(lambda: self.css(view + " tbody tr"), 10)
        from selenium.webdriver.support.ui import Select
        Select(self.css(view + ' select[name="channel"]')[0]).select_by_value("Line1")
        self.css(view + ' input[name="station"]')[0].send_keys("P7")
        self.css(view + ' form.history button[type="submit"]')[0].click()
        # the station's states over time: ok, fault, ok again
        self.wait(lambda: len(self.css(view + " .timeline .stretch")) >= 3, 10)
        stretches = self.css(view + " .timeline .stretch")
        self.assertEqual([s.get_attribute("data-state") for s in stretches][-3:], ["ok", "fault", "ok"])
        # drawn across the page (a width set as a style attribute the page's policy would refuse)
        self.assertGreater(sum(s.size["width"] for s in stretches), 600)
        # the write, with who made it
        rows = lambda: [r.text for r in self.css(view + ' tbody tr[data-kind="write"]')]
        self.wait(lambda: rows(), 10)
        self.assertIn("ada@127.0.0.1", rows()[0])
        self.assertIn("P7/O1", rows()[0])
        self.assertTrue(self.css(view + ' a.csv')[0].get_attribute("href").startswith(
            f"http://127.0.0.1:{self.port}/api/history.csv?channel=Line1&station=P7"))


if __name__ == "__main__":
    gwtest.BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
