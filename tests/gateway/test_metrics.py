#!/usr/bin/python3
"""drvgw's figures for Prometheus: /metrics on the page and on a listener of
its own, checked against mcsim's stations, Debian's promtool, and a real
prometheus server that scrapes the gateway on loopback.

Run: test_metrics.py BIN_FOLDER   (under Debian's /usr/bin/python3)"""
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import Gateway, free_port, wait_until  # noqa: E402
from test_web import COM, WebCase  # noqa: E402

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def parse(text):
    """{(name, frozenset of labels): value} of an exposition."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, line
        labels = frozenset(LABEL.findall(m.group(2) or ""))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def key(name, **labels):
    return (name, frozenset(labels.items()))


class Metrics(WebCase):
    def start_metrics(self, extra_web=""):
        self.token = os.path.join(self.d, "scrape.token")
        with open(self.token, "w") as f:
            f.write("t0ken-for-prometheus\n")
        os.chmod(self.token, 0o600)
        self.metrics_port = free_port()
        self.modbus_port = free_port()
        self.start_gateway(web_extra=extra_web, gateway_extra="")
        self.gw.stop()
        with open(self.gw.path) as f:
            toml = f.read()
        toml = toml.replace("[[channel]]", f'[modbus]\nport = {self.modbus_port}\n\n'
                                          f'[metrics]\nport = {self.metrics_port}\ntoken_file = "{self.token}"\n\n'
                                          "[[channel]]")
        self.gw = Gateway(self.d, toml).start()
        self.assertTrue(wait_until(lambda: self.own() is not None, 15), self.gw.text())

    def own(self, token="t0ken-for-prometheus"):
        """/metrics of the [metrics] listener, or None."""
        req = urllib.request.Request(f"http://127.0.0.1:{self.metrics_port}/metrics")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=5) as r:
                self.assertTrue(r.headers["Content-Type"].startswith("text/plain; version=0.0.4"))
                return r.read().decode()
        except OSError:
            return None

    def page(self):
        status, body, headers = self.http("GET", "/metrics")
        self.assertEqual(status, 200, body)
        return body.decode()

    def modbus(self, pdu, unit=1):
        with socket.create_connection(("127.0.0.1", self.modbus_port), timeout=5) as s:
            s.sendall(struct.pack(">HHHB", 7, 0, len(pdu) + 1, unit) + pdu)
            return s.recv(260)

    def test_names_labels_and_values_against_the_simulator(self):
        self.start_metrics()
        # (the figures are made once a second: the stations' first polls are in within two, the
        # broker's answer too, but a busy machine may take longer)
        all_up = lambda x: (x.get(key("krandolix_mqtt_connected")) == 1
                            and all(x.get(key("krandolix_station_up", channel="Line1", station=s)) == 1
                                    for s in ("펌프1", "P2", "P7")))
        m = wait_until(lambda: (lambda x: x if all_up(x) else None)(parse(self.own())), 15)
        self.assertIsNotNone(m, self.gw.text())
        version = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "--version"], capture_output=True,
                                 text=True).stdout.splitlines()[0].split()[-1]
        self.assertEqual(m[key("krandolix_build_info", version=version)], 1)
        for station in ("펌프1", "P2", "P7"):
            self.assertEqual(m[key("krandolix_station_up", channel="Line1", station=station)], 1)
            self.assertEqual(m[key("krandolix_station_enabled", channel="Line1", station=station)], 1)
            self.assertGreater(m[key("krandolix_station_polls_total", channel="Line1", station=station)], 0)
        self.assertEqual(m[key("krandolix_channel_state", channel="Line1", state="ok")], 1)
        # every origin and final result of a channel is there from the start, at 0
        # (increase() counts a series' first write only when the series was there before it)
        for origin in ("mqtt", "modbus", "web"):
            for result in ("busy", "refused", "done", "timeout", "no_reply", "cancelled"):
                self.assertEqual(m[key("krandolix_writes_total", channel="Line1", origin=origin, result=result)],
                                 0, (origin, result))
        self.assertNotIn(key("krandolix_writes_total", channel="Line1", origin="web", result="queued"), m)
        self.assertEqual(m[key("krandolix_channel_state", channel="Line1", state="fault")], 0)
        self.assertEqual(m[key("krandolix_mqtt_connected")], 1)
        self.assertGreater(m[key("process_resident_memory_bytes")], 1e6)
        self.assertGreater(m[key("process_open_fds")], 3)
        self.assertLess(abs(m[key("process_start_time_seconds")] - time.time()), 60)
        # the page gives the same figures, to its own logins
        self.assertIn('krandolix_station_up{channel="Line1",station="P7"}', self.page())
        # without the token, or with another: nothing
        self.assertIsNone(self.own(token=None))
        self.assertIsNone(self.own(token="guess"))

        # a silenced station: down, its failures rising
        self.sim.cmd("fault 7 silent on")
        p7 = dict(channel="Line1", station="P7")
        self.assertTrue(wait_until(lambda: parse(self.own())[key("krandolix_station_up", **p7)] == 0, 15))
        first = parse(self.own())[key("krandolix_station_poll_failures_total", **p7)]
        self.assertTrue(wait_until(lambda: parse(self.own())[key("krandolix_station_poll_failures_total", **p7)]
                                   > first, 10))
        # (a channel with a station in fault is in fault; one series a state, the current one 1)
        state = lambda: {dict(k[1])["state"]: v for k, v in parse(self.own()).items()
                         if k[0] == "krandolix_channel_state"}
        self.assertTrue(wait_until(lambda: state() == {"off": 0, "ok": 0, "fault": 1, "port_lost": 0}, 5), state())
        # writes by origin and outcome; a reset's fall
        self.assertEqual(self.write("P2/O1"), (200, {"result": "done"}))
        self.assertEqual(self.write("P2/I1")[0], 200)  # refused: an input
        polls = parse(self.own())[key("krandolix_station_polls_total", channel="Line1", station="P2")]
        status, _, _ = self.http("POST", "/api/station", {"channel": "Line1", "station": "P2", "command": "reset"})
        self.assertEqual(status, 200)
        self.assertTrue(wait_until(lambda: parse(self.own())[key("krandolix_station_polls_total", channel="Line1",
                                                                 station="P2")] < polls, 5))
        # Modbus: a read answered, a function it does not serve, a unit it does not have
        self.assertEqual(self.modbus(bytes([4, 0, 0, 0, 1]))[7], 4)
        self.assertEqual(self.modbus(bytes([0x2B, 0x0E, 1, 0]))[7], 0x2B | 0x80)
        self.assertEqual(self.modbus(bytes([4, 0, 0, 0, 1]), unit=9)[8], 0x0B)
        m = wait_until(lambda: (lambda x: x if key("krandolix_modbus_requests_total", function="4",
                                                    exception="11") in x else None)(parse(self.own())), 5)
        self.assertIsNotNone(m)
        self.assertEqual(m[key("krandolix_writes_total", channel="Line1", origin="web", result="done")], 1)
        self.assertEqual(m[key("krandolix_writes_total", channel="Line1", origin="web", result="refused")], 1)
        self.assertEqual(m[key("krandolix_modbus_requests_total", function="4", exception="none")], 1)
        self.assertEqual(m[key("krandolix_modbus_requests_total", function="43", exception="1")], 1)
        # Prometheus's own linter finds nothing to say
        r = subprocess.run(["promtool", "check", "metrics"], input=self.own(), capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_the_listener_is_bounded_and_the_page_can_keep_its_figures(self):
        self.start_metrics(extra_web="metrics = false\n")
        self.assertEqual(self.http("GET", "/metrics")[0], 404)
        # only /metrics, only GET; nobody holds it up: idle connections do not stop a scrape
        idle = [socket.create_connection(("127.0.0.1", self.metrics_port)) for _ in range(10)]
        try:
            self.assertIsNotNone(self.own())
            with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=5) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken-for-prometheus\r\n\r\n")
                self.assertIn(b" 404 ", s.recv(200))
        finally:
            for s in idle:
                s.close()
        r = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", self.gw.path], capture_output=True,
                           text=True, timeout=30)
        self.assertIn(f"metrics on http://127.0.0.1:{self.metrics_port}/metrics, with a bearer token", r.stdout)
        # beyond loopback only with a token
        with open(self.gw.path) as f:
            toml = f.read()
        with open(self.gw.path, "w") as f:
            f.write(re.sub(r'token_file = ".*"\n', "", toml).replace(f"[metrics]\nport", '[metrics]\nlisten = "0.0.0.0"\nport'))
        r = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", self.gw.path], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("metrics.listen: is not a loopback address: token_file is required", r.stderr)

    def test_clients_that_come_and_go_at_once_leave_nothing_behind(self):
        """Careless clients (connected and closed at once, half a request and gone, a request
        and gone without the answer) hold neither the scraper's connections nor descriptors:
        libmicrohttpd alone missed some of their ends, each held 10 s or more."""
        self.start_metrics()
        pid = self.gw.proc.pid
        names = {self.metrics_port: "metrics"}
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t0ken-for-prometheus\r\n\r\n"

        def careless(kind):
            try:
                with socket.create_connection(("127.0.0.1", self.metrics_port), timeout=5) as s:
                    if kind == 1:
                        s.sendall(request[:12])
                    elif kind == 2:
                        s.sendall(request)
                    elif kind == 3:
                        s.sendall(request)
                        s.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # (turned away while 16 were open: what this test is about)
        threads = [threading.Thread(target=lambda k=k: [careless((k + i) % 4) for i in range(60)])
                   for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

        def held():
            return [c for c in gwtest.sockets_of(pid, names) if c.startswith("metrics->") and "(0A)" not in c]
        self.assertTrue(wait_until(lambda: not held(), 3, 0.1), held())
        self.assertIsNotNone(self.own())

    def test_a_real_prometheus_scrapes_the_gateway(self):
        prometheus = shutil.which("prometheus") or "/usr/bin/prometheus"
        self.start_metrics()
        web = free_port()
        config = os.path.join(self.d, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: krandolix\n    authorization:\n"
                    f"      credentials_file: {self.token}\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{self.metrics_port}']\n")
        log = open(os.path.join(self.d, "prometheus.log"), "w")
        proc = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={self.d}/tsdb",
                                 f"--web.listen-address=127.0.0.1:{web}"], stdout=log, stderr=subprocess.STDOUT)
        try:
            def query(expr):
                url = f"http://127.0.0.1:{web}/api/v1/query?" + urllib.parse.urlencode({"query": expr})
                try:
                    with urllib.request.urlopen(url, timeout=5) as r:
                        answer = json.load(r)
                except OSError:
                    return None
                return {tuple(sorted(x["metric"].items())): float(x["value"][1]) for x in answer["data"]["result"]}

            up = 'krandolix_station_up{station="P7"}'
            self.assertTrue(wait_until(lambda: query(up), 30), self.gw.text())
            self.assertEqual(list(query(up).values()), [1])
            self.assertEqual(list(query('up{job="krandolix"}').values()), [1])  # the scrape itself
            self.sim.cmd("fault 7 silent on")
            self.assertTrue(wait_until(lambda: list((query(up) or {0: 1}).values()) == [0], 30))
            failing = 'increase(krandolix_station_poll_failures_total{station="P7"}[30s]) > 0'
            self.assertTrue(wait_until(lambda: query(failing), 30))
            # README's query of the stations down
            down = "krandolix_station_up == 0 and krandolix_station_enabled == 1"
            self.assertEqual([dict(k)["station"] for k in query(down)], ["P7"])
        finally:
            proc.terminate()
            proc.wait(20)
            log.close()


if __name__ == "__main__":
    gwtest.BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
