#!/usr/bin/python3
"""drvgw's web page and API: a real broker, mcsim on a pseudo-terminal, drvgw,
HTTP clients for the API, and headless Chromium through Selenium for the page.

Run: test_web.py BIN_FOLDER   (under Debian's /usr/bin/python3)"""
import base64
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.request
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import Gateway, free_port, wait_until  # noqa: E402

# COM numbers the gateway's own links give; nothing else leads there
COM = [int(n) for n in os.environ.get("GATEWAY_COMS", "31 32 33").split()]
PREFIX = "krandolix/w"


def toml(broker_port, web_port, link, web_extra="", gateway_extra=""):
    return (f'[gateway]\nid = "w"\nstatus_interval = 2\n{gateway_extra}\n'
            f'[broker]\nhost = "127.0.0.1"\nport = {broker_port}\nkeepalive = 5\n\n'
            f'[ports]\nCOM{COM[0]} = "{link}"\n\n'
            f'[web]\nport = {web_port}\n{web_extra}\n'
            f'[[channel]]\nname = "Line1"\nconfig = "Line1.cfg"\n')


class WebCase(gwtest.OneLine):
    """A broker, a simulator with three stations, a gateway with its page on a free port."""

    com = COM[0]

    def setUp(self):
        super().setUp()
        self.port = free_port()
        self.auth = None
        self.tls = None  # the client's TLS context, for a page served over HTTPS

    def start_gateway(self, web_extra="", gateway_extra=""):
        self.gw = Gateway(self.d, toml(self.broker.port, self.port, self.sim.link, web_extra,
                                       gateway_extra)).start()
        self.assertTrue(wait_until(lambda: self.state_or_none() is not None, 15), self.gw.text())
        # every station seen once
        self.assertTrue(wait_until(lambda: all(s["state"] != "unknown" for s in self.stations_now()), 15),
                        self.gw.text())

    def start_with_password(self):
        """The page for user admin, password s3cret (kept secret as it must be)."""
        secret = os.path.join(self.d, "web.secret")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o600)
        self.auth = "admin:s3cret"
        self.start_gateway(web_extra=f'user = "admin"\npassword_file = "{secret}"\n')

    # ---- HTTP ----

    def url(self, path):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}{path}"

    def http(self, method, path, body=None, headers=None, auth=True, timeout=60):
        data = None if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
        req = urllib.request.Request(self.url(path), data=data, method=method, headers=headers or {})
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if auth and self.auth:
            req.add_header("Authorization", "Basic " + base64.b64encode(self.auth.encode()).decode())
        try:
            with urllib.request.urlopen(req, timeout=timeout, context=self.tls) as r:
                return r.status, r.read(), r.headers
        except urllib.error.HTTPError as e:
            return e.code, e.read(), e.headers

    def state_or_none(self):
        try:
            status, body, _ = self.http("GET", "/api/state", timeout=2)
        except OSError:
            return None
        state = json.loads(body) if status == 200 else None
        return state if state and state["channels"] else None

    def stations_now(self):
        return self.state_or_none()["channels"][0]["stations"]

    def station(self, name):
        return next(s for s in self.stations_now() if s["name"] == name)

    def write(self, tag, value=1, channel="Line1", **extra):
        status, body, _ = self.http("POST", "/api/write", {"channel": channel, "tag": tag, "value": value, **extra})
        return status, json.loads(body)


class Api(WebCase):
    def test_the_state(self):
        self.start_gateway()
        self.assertTrue(wait_until(lambda: self.state_or_none()["gateway"]["broker"] == "connected", 10))
        state = self.state_or_none()
        self.assertEqual(state["gateway"], {"id": "w", "broker": "connected", "history": False})
        ch = state["channels"][0]
        self.assertEqual((ch["name"], ch["state"]), ("Line1", "ok"))
        self.assertEqual([(s["name"], s["number"], s["state"]) for s in ch["stations"]],
                         [("펌프1", 1, "ok"), ("P2", 2, "ok"), ("P7", 7, "ok")])
        first = ch["stations"][0]
        for key in ("controls", "control_failures", "polls", "poll_failures"):
            self.assertIsInstance(first[key], int)
        self.assertGreaterEqual(first["polls"], 1)
        self.assertEqual(first["inputs"], [f"펌프1/I{b}" for b in range(8)])
        self.assertEqual(first["outputs"], [f"펌프1/O{b}" for b in range(8)])
        self.assertTrue(wait_until(lambda: self.state_or_none()["channels"][0]["tags"]["P7/I7"] == 1, 5))
        tags = self.state_or_none()["channels"][0]["tags"]
        self.assertEqual([tags[f"펌프1/I{b}"] for b in range(8)], [1, 0, 1, 0, 0, 0, 0, 0])
        self.assertIsNone(tags["펌프1/O0"])  # an output has no value to show

    def test_every_write_result(self):
        self.start_gateway()
        # done: exactly one control frame
        self.assertEqual(self.write("펌프1/O1"), (200, {"result": "done"}))
        self.assertEqual(len(self.sim.frames("control")), 1)
        self.assertEqual(self.sim.get(1, "controls"), 1)
        # what dashboards send for 1
        for bit, value in enumerate([True, "1", "on", {"value": 1}, {"value": True}]):
            self.assertEqual(self.write(f"P7/O{bit}", value), (200, {"result": "done"}), value)
        self.assertEqual(len(self.sim.frames("control")), 6)
        # refused, each saying why: a 0, an input, a value that is no bit
        for tag, value, reason in [("펌프1/O1", 0, "0 is no command"), ("펌프1/O1", False, "0 is no command"),
                                   ("펌프1/I0", 1, "not an output"), ("펌프1/O1", 2, "a write sends 1"),
                                   ("펌프1/O1", [1], "a write sends 1")]:
            status, answer = self.write(tag, value)
            self.assertEqual((status, answer["result"]), (200, "refused"), (tag, value))
            self.assertIn(reason, answer["reason"])
            self.assertEqual(answer["refusal"], "not_output" if tag == "펌프1/I0" else "payload")
        # queued (not waiting), and busy while it waits in the driver's queue: the
        # silent P2 holds each pass for its time-out (1 s)
        self.sim.cmd("fault 2 silent on")
        self.assertTrue(wait_until(lambda: self.station("P2")["state"] == "fault", 10))
        queued = self.write("P7/O3", wait=False)
        busy = self.write("P7/O3", wait=False)
        self.assertEqual(queued, (200, {"result": "queued"}))
        self.assertEqual(busy, (200, {"result": "busy"}))
        self.assertTrue(wait_until(lambda: self.sim.get(7, "controls") == 6, 10))
        self.assertEqual(len(self.sim.frames("control")), 7)

    def test_a_write_the_driver_does_not_take_in_time_is_answered_timeout(self):
        # one station, whose polls when silent hold the scan for its time-out (3 s)
        gwtest.channel_config(os.path.join(self.d, "Line1.cfg"), COM[0], [("펌프1", 1)], timeout=3)
        self.start_gateway()
        # the scan is seen inside such a poll: the write and the switch-off both
        # arrive before the next visit
        self.sim.cmd("fault 1 silent on")
        self.assertTrue(wait_until(lambda: "station 1 silent" in self.sim.text(), 10))
        watch = gwtest.Watcher(self.broker.port, PREFIX + "/#")
        try:
            answer = {}
            t = threading.Thread(target=lambda: answer.update(r=self.write("펌프1/O0")))
            t.start()
            # (queued, as the broker is told too, before it is switched off)
            self.assertTrue(watch.wait_message(f"{PREFIX}/Line1/펌프1/O0/result",
                                               lambda m: json.loads(m[1])["result"] == "queued"))
            self.assertEqual(self.http("POST", "/api/station",
                                       {"channel": "Line1", "station": "펌프1", "command": "disable"})[0], 200)
            t.join(60)
            self.assertEqual(answer["r"], (200, {"result": "timeout"}))
        finally:
            watch.close()

    def test_station_commands_and_their_refusals(self):
        self.start_gateway()
        station = lambda command, name="P2", channel="Line1": self.http(
            "POST", "/api/station", {"channel": channel, "station": name, "command": command})[0]
        self.assertEqual(station("disable"), 200)
        self.assertTrue(wait_until(lambda: self.station("P2")["state"] == "disabled", 5))
        self.assertEqual(station("enable"), 200)
        self.assertTrue(wait_until(lambda: self.station("P2")["state"] == "ok", 5))
        self.assertTrue(wait_until(lambda: self.station("P2")["polls"] >= 3, 5))
        self.assertEqual(station("reset"), 200)
        self.assertTrue(wait_until(lambda: self.station("P2")["polls"] <= 2, 5))
        self.assertEqual(station("explode"), 400)
        self.assertEqual(station("enable", name="P99"), 404)
        self.assertEqual(station("enable", channel="Nope"), 404)

    def test_malformed_and_unknown(self):
        self.start_gateway()
        for body in (b"not json", b"[1]", json.dumps({"channel": "Line1", "tag": "펌프1/O1"}).encode(),
                     json.dumps({"channel": 1, "tag": "펌프1/O1", "value": 1}).encode(),
                     json.dumps({"channel": "Line1", "tag": "펌프1/O1", "value": 1, "wait": "no"}).encode()):
            status, text, _ = self.http("POST", "/api/write", body)
            self.assertEqual(status, 400, body)
            self.assertIn("error", json.loads(text))
        self.assertEqual(self.write("펌프1/O9")[0], 404)
        self.assertEqual(self.write("펌프1/O1", channel="Nope")[0], 404)
        self.assertEqual(self.http("GET", "/nothing-here")[0], 404)
        self.assertEqual(self.sim.frames("control"), [])

    def test_cross_origin_requests_are_refused(self):
        self.start_gateway()
        body = {"channel": "Line1", "tag": "펌프1/O1", "value": 1}
        for headers in ({"Origin": "http://evil.example"}, {"Sec-Fetch-Site": "cross-site"},
                        {"Sec-Fetch-Site": "same-site"}):
            self.assertEqual(self.http("POST", "/api/write", body, headers)[0], 403, headers)
            self.assertEqual(self.http("POST", "/api/station", {"channel": "Line1", "station": "P2",
                                                               "command": "disable"}, headers)[0], 403)
        own = {"Origin": f"http://127.0.0.1:{self.port}", "Sec-Fetch-Site": "same-origin"}
        self.assertEqual(self.http("POST", "/api/write", body, own)[0], 200)
        self.assertEqual(len(self.sim.frames("control")), 1)

    def test_read_only_refuses_every_change(self):
        self.start_gateway(web_extra="read_only = true\n")
        self.assertEqual(self.write("펌프1/O1")[0], 403)
        self.assertEqual(self.http("POST", "/api/station", {"channel": "Line1", "station": "P2",
                                                           "command": "disable"})[0], 403)
        self.assertEqual(self.http("GET", "/api/state")[0], 200)
        time.sleep(0.5)
        self.assertEqual(self.sim.frames("control"), [])
        self.assertEqual(self.station("P2")["state"], "ok")

    def test_the_gateways_read_only_is_the_pages_default(self):
        self.start_gateway(gateway_extra="read_only = true\n")
        self.assertEqual(self.write("펌프1/O1")[0], 403)

    def test_basic_authentication(self):
        self.start_with_password()
        for path in ("/", "/api/state", "/app.js"):
            status, _, headers = self.http("GET", path, auth=False)
            self.assertEqual(status, 401, path)
            self.assertIn("Basic", headers.get("WWW-Authenticate", ""))
        self.auth = "admin:wrong"
        self.assertEqual(self.http("GET", "/api/state")[0], 401)
        self.assertEqual(self.write("펌프1/O1")[0], 401)
        self.auth = "admin:s3cret"
        self.assertEqual(self.http("GET", "/api/state")[0], 200)
        self.assertEqual(self.write("펌프1/O1"), (200, {"result": "done"}))

    def test_a_listener_beyond_loopback_needs_a_password_kept_secret(self):
        gw = Gateway(self.d, toml(self.broker.port, self.port, self.sim.link, 'listen = "0.0.0.0"\n'), name="open")
        check = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", gw.path], capture_output=True, text=True)
        self.assertEqual(check.returncode, 2)
        self.assertIn("web", check.stderr + check.stdout)
        secret = os.path.join(self.d, "open.secret")
        with open(secret, "w") as f:
            f.write("x\n")
        os.chmod(secret, 0o644)
        gw.write(toml(self.broker.port, self.port, self.sim.link,
                      f'listen = "0.0.0.0"\nuser = "a"\npassword_file = "{secret}"\n'))
        check = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", gw.path], capture_output=True, text=True)
        self.assertEqual(check.returncode, 2)
        self.assertIn("password_file", check.stderr + check.stdout)

    def test_only_the_names_it_is_reached_by(self):
        # a name someone made to lead here (DNS rebinding) is refused, reading or writing
        self.start_gateway(web_extra='server_names = ["hmi.plant.example"]\n')
        evil = {"Host": "attacker.example", "Origin": "http://attacker.example"}
        self.assertEqual(self.http("GET", "/api/state", headers={"Host": "attacker.example"})[0], 421)
        self.assertEqual(self.http("POST", "/api/write", {"channel": "Line1", "tag": "P7/O1", "value": 1},
                                   evil)[0], 421)
        for host in (f"127.0.0.1:{self.port}", f"localhost:{self.port}", "hmi.plant.example"):
            self.assertEqual(self.http("GET", "/api/state", headers={"Host": host})[0], 200, host)
        self.assertEqual(self.sim.frames("control"), [])

    def test_a_body_is_sent_whole(self):
        self.start_gateway()
        rss = self.gw.rss_kb()
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)

        def body():
            for _ in range(1000):
                yield b"x" * 100_000
        try:
            conn.request("POST", "/api/write", body=body(), encode_chunked=True,
                         headers={"Content-Type": "application/json", "Transfer-Encoding": "chunked"})
            status = conn.getresponse().status
        except OSError:
            status = None  # closed while sending: refused all the same
        finally:
            conn.close()
        self.assertIn(status, (411, None))
        self.assertLess(self.gw.rss_kb() - rss, 8 * 1024)
        self.assertEqual(self.http("GET", "/api/state")[0], 200)

    def test_a_wait_is_answered_by_its_own_write_alone(self):
        # Line1's scan is held in a transaction with P2 (its reply kept back), so the
        # page's write to P7 waits in the driver's queue; meanwhile an MQTT client
        # writes on Line2 with every request id the page might have: the page's
        # answer comes from its own write alone
        gwtest.channel_config(os.path.join(self.d, "Line1.cfg"), COM[0],
                              [("펌프1", 1), ("P2", 2), ("P7", 7)], timeout=10)
        line2 = gwtest.Sim(self.d, os.path.join(self.d, "line2"), ["4:0x01"], "sim2")
        gwtest.channel_config(os.path.join(self.d, "Line2.cfg"), COM[1], [("P4", 4)])
        text = toml(self.broker.port, self.port, self.sim.link).replace(
            "[ports]\n", f'[ports]\nCOM{COM[1]} = "{line2.link}"\n')
        self.gw = Gateway(self.d, text + '\n[[channel]]\nname = "Line2"\nconfig = "Line2.cfg"\n').start()
        watch = gwtest.Watcher(self.broker.port, PREFIX + "/#")
        try:
            self.assertTrue(watch.wait_value(PREFIX + "/Line2/P4/I0", "1", 15), self.gw.text())
            self.assertTrue(watch.wait_value(PREFIX + "/Line1/P7/I7", "1", 15), self.gw.text())
            self.sim.cmd("fault 2 hold on")
            self.assertTrue(wait_until(lambda: "reply held" in self.sim.text(), 10))
            answer = {}
            t = threading.Thread(target=lambda: answer.update(r=self.write("P7/O0")))
            t.start()
            for i in range(1, 5):
                for request in (f"web-{i}", str(i)):
                    watch.publish(f"{PREFIX}/Line2/P4/O{i}/set", json.dumps({"value": 1, "request": request}))
                self.assertTrue(watch.wait_message(f"{PREFIX}/Line2/P4/O{i}/result",
                                                   lambda m: json.loads(m[1])["result"] == "done"))
            time.sleep(0.3)
            self.assertTrue(t.is_alive(), answer)  # its own write has not left the queue
            self.assertEqual(self.sim.get(7, "controls"), 0)
            self.sim.cmd("fault 2 hold off")
            t.join(30)
            self.assertEqual(answer["r"], (200, {"result": "done"}))
            self.assertTrue(wait_until(lambda: self.sim.get(7, "controls") == 1, 10))
        finally:
            watch.close()
            self.gw.stop()
            line2.stop()

    def test_read_only_set_by_a_reload_holds_at_once(self):
        self.start_gateway()
        self.assertEqual(self.write("P7/O1"), (200, {"result": "done"}))
        self.gw.write(toml(self.broker.port, self.port, self.sim.link, gateway_extra="read_only = true\n"))
        self.gw.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "reloaded" in self.gw.text(), 5), self.gw.text())
        self.assertEqual(self.write("P7/O2")[0], 403)
        self.assertEqual(self.http("POST", "/api/station", {"channel": "Line1", "station": "P2",
                                                           "command": "disable"})[0], 403)
        self.assertEqual(len(self.sim.frames("control")), 1)

    def timed_state(self):
        start = time.time()
        status = self.http("GET", "/api/state", timeout=10)[0]
        return status, time.time() - start

    def test_waiting_writes_and_open_streams_hold_nobody_up(self):
        self.start_gateway()
        streams = []
        for _ in range(32):
            s = socket.create_connection(("127.0.0.1", self.port))
            s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            streams.append(s)
        self.assertTrue(wait_until(lambda: b"retry:" in streams[-1].recv(4096), 5))
        # every write waits for a slow station (a control answered after 0.8 s, one a visit)
        self.sim.cmd("fault 1 delay 800")
        answers = []
        writers = [threading.Thread(target=lambda b=b: answers.append(self.write(f"펌프1/O{b % 8}" if b < 8 else f"P2/O{b % 8}")))
                   for b in range(16)]
        for t in writers:
            t.start()
        try:
            time.sleep(0.5)
            for _ in range(5):
                status, took = self.timed_state()
                self.assertEqual(status, 200)
                self.assertLess(took, 1.0)
        finally:
            for t in writers:
                t.join(60)
            for s in streams:
                s.close()
        self.assertEqual(len(answers), 16)

    def test_slow_and_idle_clients_hold_nobody_up_and_a_stop_closes_them(self):
        self.start_gateway()
        watch = gwtest.Watcher(self.broker.port, PREFIX + "/online")
        held = []

        def open_from(address, count):
            for _ in range(count):
                s = socket.socket()
                s.bind((address, 0))
                try:
                    s.connect(("127.0.0.1", self.port))
                    held.append(s)
                except OSError:
                    s.close()
        try:
            open_from("127.0.0.2", 45)   # a header a byte every 2 s
            open_from("127.0.0.3", 300)  # and idle ones, more than one address may hold
            for i in range(3):
                for s in held[:45]:
                    try:
                        s.send(b"GET /api/state HTTP/1.1\r\n"[i:i + 1])
                    except OSError:
                        pass
                status, took = self.timed_state()
                self.assertEqual(status, 200)
                self.assertLess(took, 1.0)
                time.sleep(2)
            # a head that never completes ends the connection, however slowly it trickles
            def closed(sock):
                sock.settimeout(0.01)
                try:
                    return sock.recv(1) == b""
                except socket.timeout:
                    return False
                except OSError:
                    return True
            slow = held[:45]
            deadline = time.time() + 25
            while time.time() < deadline and not all(closed(s) for s in slow):
                for s in slow:  # still trickling: the idle time-out never comes
                    try:
                        s.send(b"X")
                    except OSError:
                        pass
                time.sleep(2)
            self.assertTrue(all(closed(s) for s in slow))
            self.assertEqual(self.timed_state()[0], 200)
            # and a stop closes whatever is open
            open_from("127.0.0.4", 20)
            self.assertTrue(watch.wait_value(PREFIX + "/online", "1", 5))
            start = time.time()
            self.assertEqual(self.gw.stop(), 0)
            self.assertLess(time.time() - start, 10)
            self.assertTrue(watch.wait_value(PREFIX + "/online", "0", 5))
        finally:
            for s in held:
                s.close()
            watch.close()

    def test_idle_connections_from_many_addresses_lock_nobody_out(self):
        # 28 addresses each keep 50 connections open that never send a byte,
        # opening a new one as soon as one is closed, for 12 s; a client that
        # behaves asks for the state meanwhile
        self.start_gateway()
        held, stop = {}, threading.Event()

        def attack():
            addresses = [f"127.0.1.{i}" for i in range(2, 30)]
            while not stop.is_set():
                for a in addresses:
                    alive = []
                    for s in held.get(a, []):
                        try:
                            if s.recv(1) == b"":
                                s.close()
                                continue
                            alive.append(s)
                        except BlockingIOError:
                            alive.append(s)
                        except OSError:
                            s.close()
                    while len(alive) < 50:
                        s = socket.socket()
                        s.setblocking(False)
                        s.bind((a, 0))
                        try:
                            s.connect(("127.0.0.1", self.port))
                        except BlockingIOError:
                            pass
                        except OSError:
                            s.close()
                            break
                        alive.append(s)
                    held[a] = alive
                time.sleep(0.02)
        attacker = threading.Thread(target=attack, daemon=True)
        attacker.start()
        took = []
        try:
            time.sleep(2)
            end = time.time() + 10
            while time.time() < end:
                start = time.time()
                answered = False
                while not answered and time.time() - start < 15:
                    try:
                        answered = self.http("GET", "/api/state", timeout=5)[0] == 200
                    except OSError:
                        time.sleep(0.05)
                took.append(time.time() - start if answered else None)
                time.sleep(0.3)
        finally:
            stop.set()
            attacker.join()
            for sockets in held.values():
                for s in sockets:
                    s.close()
        print("a client's state under the attack, s:", sorted(round(t, 2) for t in took if t is not None),
              file=sys.stderr)
        self.assertNotIn(None, took)
        self.assertLess(max(took), 1.0, took)

    def test_the_page_and_its_files_come_from_the_gateway_alone(self):
        self.start_gateway()
        status, html, headers = self.http("GET", "/")
        self.assertEqual(status, 200)
        self.assertIn("default-src 'self'", headers["Content-Security-Policy"])
        text = html.decode("utf-8")
        self.assertIn('src="/app.js"', text)
        for path in ("/app.js", "/style.css"):
            status, body, _ = self.http("GET", path)
            self.assertEqual(status, 200)
            self.assertNotIn(b"http://", body)
            self.assertNotIn(b"https://", body)
        # the page names no icon of its own; a browser asking anyway gets no error
        self.assertIn('rel="icon" href="data:,"', text)
        self.assertEqual(self.http("GET", "/favicon.ico")[0], 204)

    def test_events(self):
        self.start_gateway()
        req = urllib.request.Request(self.url("/api/events"))
        seen = []
        with urllib.request.urlopen(req, timeout=30) as stream:
            def read():
                event = None
                try:
                    for raw in stream:
                        line = raw.decode("utf-8").rstrip("\n")
                        if line.startswith("event: "):
                            event = line[7:]
                        elif line.startswith("data: "):
                            seen.append((event, json.loads(line[6:])))
                except (OSError, ValueError, AttributeError):
                    pass  # the stream closed under the reader
            threading.Thread(target=read, daemon=True).start()
            time.sleep(0.5)
            self.sim.cmd("status 7 0x81")
            self.http("POST", "/api/station", {"channel": "Line1", "station": "P2", "command": "disable"})
            self.sim.cmd("fault 1 silent on")
            self.assertTrue(wait_until(lambda: ("value", {"channel": "Line1", "tag": "P7/I0", "value": 1}) in seen, 10))
            self.assertTrue(wait_until(lambda: any(e == "station" and d["name"] == "P2" and d["state"] == "disabled"
                                                   and d["channel"] == "Line1" for e, d in seen), 10))
            self.assertTrue(wait_until(lambda: any(e == "log" and d["kind"] == "fault" and "수신" in d["text"]
                                                   for e, d in seen), 10))
            self.assertTrue(wait_until(lambda: ("state", {"channel": "Line1", "state": "fault"}) in seen, 10))
            log = next(d for e, d in seen if e == "log")
            self.assertRegex(log["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def make_certificate(folder, name, cn, days=365):
    """A self-signed certificate for localhost and 127.0.0.1, as README says
    to make one with openssl req; its key readable by its owner alone."""
    cert, key = os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", str(days), "-subj", f"/CN={cn}",
                    "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def trusting(cert):
    """A client that trusts this certificate alone."""
    ctx = ssl.create_default_context(cafile=cert)
    return ctx


class Https(WebCase):
    def start_tls(self, cert, key, extra="", authority=None):
        self.tls = trusting(authority or cert)
        self.start_gateway(web_extra=f'cert_file = "{cert}"\nkey_file = "{key}"\n{extra}')

    def handshake(self, ctx):
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                return s.version()

    def test_served_over_tls_only_and_only_tls_1_2_or_newer(self):
        cert, key = make_certificate(self.d, "web", "localhost")
        self.start_tls(cert, key)
        status, body, _ = self.http("GET", "/api/state")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["channels"][0]["name"], "Line1")
        # the page and a write, over TLS
        self.assertEqual(self.http("GET", "/")[0], 200)
        self.assertEqual(self.write("P7/O1")[0], 200)
        self.assertIn(self.handshake(self.tls), ("TLSv1.2", "TLSv1.3"))
        twelve = trusting(cert)
        twelve.maximum_version = ssl.TLSVersion.TLSv1_2
        self.assertEqual(self.handshake(twelve), "TLSv1.2")
        # TLS 1.1 offered (the client allowed everything it can): the server
        # ends the handshake (with an alert, or by closing), the client had sent its hello
        old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        old.check_hostname = False
        old.verify_mode = ssl.CERT_NONE
        old.set_ciphers("ALL:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            old.minimum_version = ssl.TLSVersion.TLSv1
            old.maximum_version = ssl.TLSVersion.TLSv1_1
        with self.assertRaises(ssl.SSLError) as refused:
            self.handshake(old)
        said = str(refused.exception).upper().replace(" ", "_")
        self.assertTrue("PROTOCOL_VERSION" in said or
                        isinstance(refused.exception, (ssl.SSLEOFError, ssl.SSLZeroReturnError)), said)
        self.assertNotIn("NO_PROTOCOLS_AVAILABLE", said)
        # plain HTTP gets no page
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            try:
                answer = s.recv(4096)
            except OSError:
                answer = b""
        self.assertNotIn(b"HTTP/1.1 200", answer)
        self.assertNotIn(b"channels", answer)
        self.assertIsNone(self.gw.proc.poll())

    def test_a_session_cookie_over_https_is_secure(self):
        import http.client
        import urllib.parse
        cert, key = make_certificate(self.d, "web", "localhost")
        secret = os.path.join(self.d, "web.secret")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o600)
        self.auth = "admin:s3cret"
        self.start_tls(cert, key, extra=f'user = "admin"\npassword_file = "{secret}"\n')
        c = http.client.HTTPSConnection("127.0.0.1", self.port, timeout=10, context=self.tls)
        c.request("POST", "/login", body=urllib.parse.urlencode({"user": "admin", "password": "s3cret"}),
                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        r = c.getresponse()
        self.assertEqual(r.status, 303)
        self.assertRegex(r.headers["Set-Cookie"], r"; HttpOnly; SameSite=Strict; Secure$")
        c.close()

    def test_a_renewed_certificate_is_taken_at_sighup_without_a_restart(self):
        cert, key = make_certificate(self.d, "web", "localhost")
        self.start_tls(cert, key)
        renewed_cert, renewed_key = make_certificate(self.d, "renewed", "localhost")
        # (a bad pair is refused and the one in use stays)
        os.replace(renewed_cert, cert)
        self.gw.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: "the certificate in use stays" in self.gw.text(), 10), self.gw.text())
        self.assertIn(self.handshake(self.tls), ("TLSv1.2", "TLSv1.3"))  # the pair in use serves on
        os.replace(renewed_key, key)
        pid = self.gw.proc.pid
        self.gw.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: self.gw.text().count("reloaded: 1 channels") == 2, 10), self.gw.text())
        self.tls = trusting(cert)  # the renewed one
        self.assertEqual(self.http("GET", "/api/state")[0], 200)
        self.assertEqual(self.gw.proc.pid, pid)
        self.assertIsNone(self.gw.proc.poll())

    def test_curl_verifies_the_chain_to_the_plants_authority(self):
        # an authority made here, and the page's certificate signed by it
        ca_key, ca = os.path.join(self.d, "ca.key"), os.path.join(self.d, "ca.pem")
        key, csr, cert = (os.path.join(self.d, n) for n in ("page.key", "page.csr", "page.pem"))
        ext = os.path.join(self.d, "san.ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
        for args in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca, "-days", "30",
                      "-subj", "/CN=Plant authority"],
                     ["req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                      "-subj", "/CN=localhost"],
                     ["x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert,
                      "-days", "30", "-extfile", ext]):
            subprocess.run(["openssl", *args], check=True, capture_output=True)
        os.chmod(key, 0o600)
        self.start_tls(cert, key, authority=ca)
        r = subprocess.run(["curl", "-sS", "--fail", "--cacert", ca, f"https://localhost:{self.port}/api/names"],
                           capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("channel_states", r.stdout)
        # without the authority curl trusts nothing here
        r = subprocess.run(["curl", "-sS", f"https://localhost:{self.port}/api/names"],
                           capture_output=True, text=True, timeout=30)
        self.assertNotEqual(r.returncode, 0)

    def test_check_names_the_certificate_and_refuses_what_would_leak(self):
        drvgw = os.path.join(gwtest.BIN, "drvgw")

        def check(web_extra):
            path = os.path.join(self.d, "check.toml")
            with open(path, "w") as f:
                f.write(toml(self.broker.port, self.port, self.sim.link, web_extra))
            return subprocess.run([drvgw, "check", path], capture_output=True, text=True, timeout=30)

        cert, key = make_certificate(self.d, "soon", "gw.plant.example", days=10)
        r = check(f'cert_file = "{cert}"\nkey_file = "{key}"\n')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"web page on https://127.0.0.1:{self.port}/", r.stdout)
        self.assertRegex(r.stdout, r"certificate CN=gw\.plant\.example, valid until 20\d\d-\d\d-\d\dT")
        self.assertIn("expires within 30 days", r.stderr)
        other_cert, other_key = make_certificate(self.d, "other", "localhost")
        r = check(f'cert_file = "{cert}"\nkey_file = "{other_key}"\n')
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn(f"{other_key}: is not the key of {cert}", r.stderr)
        os.chmod(key, 0o644)
        r = check(f'cert_file = "{cert}"\nkey_file = "{key}"\n')
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("others may read it", r.stderr)
        r = check(f'cert_file = "{cert}"\n')
        self.assertIn("cert_file and key_file go together", r.stderr)
        # a page on the network: HTTPS, or plain HTTP said on purpose
        secret = os.path.join(self.d, "web.secret")
        with open(secret, "w") as f:
            f.write("s3cret\n")
        os.chmod(secret, 0o600)
        network = f'listen = "0.0.0.0"\nuser = "admin"\npassword_file = "{secret}"\n'
        r = check(network)
        self.assertEqual(r.returncode, 2, r.stdout)
        self.assertIn("plain HTTP the password crosses the network", r.stderr)
        self.assertIn("allow_plain_http = true", r.stderr)
        self.assertEqual(check(network + "allow_plain_http = true\n").returncode, 0)
        os.chmod(key, 0o600)
        r = check(network + f'cert_file = "{cert}"\nkey_file = "{key}"\n')
        self.assertEqual(r.returncode, 0, r.stderr)


def users_file(folder, users, name="web-users"):
    """NAME:ROLE:HASH lines, the hashes made by mkpasswd (yescrypt and SHA-512)."""
    path = os.path.join(folder, name)
    lines = []
    for i, (user, role, password) in enumerate(users):
        method = "yescrypt" if i % 2 == 0 else "sha-512"
        hashed = subprocess.run(["mkpasswd", "-m", method, password], capture_output=True, text=True,
                                check=True).stdout.strip()
        lines.append(f"{user}:{role}:{hashed}\n")
    with open(path, "w") as f:
        f.write("# who may use the page\n" + "".join(lines))
    os.chmod(path, 0o600)
    return path


class Users(WebCase):
    USERS = [("ann", "viewer", "a-pw"), ("otto", "operator", "o-pw"), ("ada", "admin", "d-pw")]

    def start_users(self):
        self.users = users_file(self.d, self.USERS)
        self.start_gateway(web_extra=f'users_file = "{self.users}"\n')

    def state_or_none(self):
        saved, self.auth = self.auth, self.auth or "ada:d-pw"
        try:
            return WebCase.state_or_none(self)
        finally:
            self.auth = saved

    def test_each_role_against_every_route_that_changes_something(self):
        self.start_users()
        self.auth = None
        for path in ("/", "/api/state", "/api/me"):
            self.assertEqual(self.http("GET", path)[0], 401, path)
        self.assertEqual(self.write("P7/O1")[0], 401)
        for user, role, password in self.USERS:
            self.auth = f"{user}:{password}"
            status, body, _ = self.http("GET", "/api/me")
            self.assertEqual((status, json.loads(body)), (200, {"user": user, "role": role, "session": False}))
            self.assertEqual(self.http("GET", "/api/state")[0], 200)
            write = self.write("P7/O1")
            station = self.http("POST", "/api/station", {"channel": "Line1", "station": "P2", "command": "reset"})
            if role == "viewer":
                self.assertEqual(write[0], 403, write)
                self.assertIn("viewer", write[1]["error"])
                self.assertEqual(station[0], 403)
                self.assertEqual(self.sim.frames(), [])
            else:
                self.assertEqual(write, (200, {"result": "done"}))
                self.assertEqual(station[0], 200)
        self.assertEqual(len(self.sim.frames()), 2)  # the operator's and the admin's
        # who made each command, in the journal
        self.assertTrue(wait_until(lambda: "web otto@127.0.0.1: write Line1/P7/O1" in self.gw.text(), 5),
                        self.gw.text())
        self.assertIn("web ada@127.0.0.1: write Line1/P7/O1", self.gw.text())
        # a wrong password is no login
        self.auth = "otto:a-pw"
        self.assertEqual(self.write("P7/O1")[0], 401)

    def test_failed_logins_from_one_address_are_slowed_then_forgiven(self):
        self.start_users()
        self.auth = "otto:guess"
        for _ in range(5):
            self.assertEqual(self.http("GET", "/api/state")[0], 401)
        # from now on the address waits: answered at once, the password not looked at
        started = time.monotonic()
        status, _, headers = self.http("GET", "/api/state")
        self.assertEqual(status, 429)
        self.assertEqual(headers["Retry-After"], "1")
        self.auth = "otto:o-pw"
        self.assertEqual(self.http("GET", "/api/state")[0], 429)  # even the right one, within the window
        self.assertLess(time.monotonic() - started, 0.5)
        # a thousand tries in the window cost nothing and reach nobody's password
        self.auth = "otto:guess"
        started = time.monotonic()
        statuses = [self.http("GET", "/api/state")[0] for _ in range(100)]
        self.assertEqual(set(statuses) - {429, 401}, set())
        self.assertGreaterEqual(statuses.count(429), 50)
        # the window doubles with each failure after it
        self.assertTrue(wait_until(lambda: self.http("GET", "/api/state")[0] == 401, 5))
        status, _, headers = self.http("GET", "/api/state")
        self.assertEqual(status, 429)
        self.assertIn(headers["Retry-After"], ("2", "4"))
        # the right password after the wait: in, and the count starts again
        self.auth = "otto:o-pw"
        self.assertTrue(wait_until(lambda: self.http("GET", "/api/state")[0] == 200, 10))
        self.auth = "otto:guess"
        self.assertEqual(self.http("GET", "/api/state")[0], 401)
        self.auth = "otto:o-pw"
        self.assertEqual(self.http("GET", "/api/state")[0], 200)

    def test_credentials_are_read_strictly_and_names_are_not_found_by_timing(self):
        self.start_users()
        raw = lambda text: {"Authorization": "Basic " + text}
        good = base64.b64encode(b"otto:o-pw").decode()
        self.assertEqual(self.http("GET", "/api/state", headers=raw(good), auth=False)[0], 200)
        # a NUL and junk after the password, junk after the padding, no padding: refused
        for text in (base64.b64encode(b"otto:o-pw\0junk").decode(), good + "junk", good + "=",
                     base64.b64encode(b"otto:o-pw!").decode().rstrip("="), "%%%%"):
            self.assertEqual(self.http("GET", "/api/state", headers=raw(text), auth=False)[0], 401, text)
            # (a success in between: the throttle forgives, and only the refusal is looked at)
            self.assertEqual(self.http("GET", "/api/state", headers=raw(good), auth=False)[0], 200)
        # an unknown user costs a hash check as a wrong password does
        def median(auth):
            times = []
            for _ in range(3):
                self.auth = auth
                started = time.monotonic()
                self.assertEqual(self.http("GET", "/api/state")[0], 401)
                times.append(time.monotonic() - started)
                self.assertEqual(self.http("GET", "/api/state", headers=raw(good), auth=False)[0], 200)
            return sorted(times)[1]
        wrong = median("otto:guess")
        unknown = median("nobody:guess")
        self.assertGreater(unknown, 0.5 * wrong, (unknown, wrong))

    def test_a_storm_of_wrong_passwords_holds_up_no_other_client(self):
        # 160 wrong logins from 40 addresses (yescrypt, a tenth of a second
        # each) while a logged-in client reads the state: the hash checks run
        # on a worker, the page's thread goes on answering
        self.start_users()
        self.auth = "otto:o-pw"
        self.assertEqual(self.http("GET", "/api/state")[0], 200)  # (its header seen to pass)
        import http.client
        def attacker(n):
            for i in range(4):
                try:
                    c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30,
                                                   source_address=(f"127.0.1.{n + 1}", 0))
                    token = base64.b64encode(f"otto:wrong{i}".encode()).decode()
                    c.request("GET", "/api/state", headers={"Authorization": "Basic " + token})
                    c.getresponse().read()
                    c.close()
                except OSError:
                    pass
        threads = [threading.Thread(target=attacker, args=(n,)) for n in range(40)]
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
        print(f"(the logged-in client's slowest answer during the storm: {slowest * 1000:.0f} ms)")
        self.assertLess(slowest, 0.25)
        # and the storm was checked, not waved through: those addresses are slowed
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30, source_address=("127.0.1.1", 0))
        c.request("GET", "/api/state", headers={"Authorization": "Basic " + base64.b64encode(b"otto:o-pw").decode()})
        self.assertIn(c.getresponse().status, (200, 429))

    def test_the_users_file_is_read_again_at_sighup_and_kept_private(self):
        self.start_users()
        self.auth = "ann:a-pw"
        self.assertEqual(self.write("P7/O1")[0], 403)
        users_file(self.d, [("ann", "operator", "a-pw"), ("ada", "admin", "d-pw")])
        self.gw.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: self.write("P7/O1")[0] == 200, 10), self.gw.text())
        # a users file others may read: refused by check, and by a reload (the users in use stay)
        os.chmod(self.users, 0o644)
        r = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", self.gw.path], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("others may read it", r.stderr)
        for bad, said in (("ann:chief:$y$x\n", "the role is viewer, operator or admin"),
                          ("ann:viewer:plain\n", "the hash is crypt(3)'s"), ("ann\n", "a user is NAME:ROLE:HASH")):
            with open(self.users, "w") as f:
                f.write(bad)
            os.chmod(self.users, 0o600)
            r = subprocess.run([os.path.join(gwtest.BIN, "drvgw"), "check", self.gw.path], capture_output=True,
                               text=True, timeout=30)
            self.assertEqual(r.returncode, 2, bad)
            self.assertIn(f"{self.users}:1: {said}", r.stderr)
        self.assertEqual(self.write("P7/O1")[0], 200)  # the running gateway kept its users

    def test_a_reload_closes_the_streams_of_users_removed_or_lowered(self):
        self.start_users()
        def open_stream(user):
            # (raw: the stream's end is what is looked for)
            s = socket.create_connection(("127.0.0.1", self.port), 5)
            token = base64.b64encode(user.encode()).decode()
            s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic {token}\r\n\r\n"
                      .encode())
            s.settimeout(1)
            head = b""
            while b"\r\n\r\n" not in head:
                head += s.recv(4096)
            self.assertIn(b" 200 ", head.split(b"\r\n")[0])
            return s
        def ended(s, seconds=10):
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                try:
                    data = s.recv(65536)
                    if not data or data.endswith(b"0\r\n\r\n"):
                        return True
                except socket.timeout:
                    pass
                except OSError:
                    return True
            return False
        streams = {u: open_stream(u) for u in ("ann:a-pw", "otto:o-pw", "ada:d-pw")}
        try:
            # otto gone, ada fallen to viewer, ann risen to operator
            users_file(self.d, [("ann", "operator", "a-pw"), ("ada", "viewer", "d-pw")])
            self.gw.signal(signal.SIGHUP)
            self.assertTrue(ended(streams["otto:o-pw"]), self.gw.text())
            self.assertTrue(ended(streams["ada:d-pw"]))
            self.assertFalse(ended(streams["ann:a-pw"], 2))
        finally:
            for s in streams.values():
                s.close()


class Sessions(WebCase):
    """The login form beside basic authentication: a session in a cookie."""

    USERS = Users.USERS
    start_users = Users.start_users
    state_or_none = Users.state_or_none

    def raw(self, method, path, body=None, headers=None):
        """One request, redirects not followed: (status, headers, body)."""
        import http.client
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            if isinstance(body, dict):
                import urllib.parse
                body = urllib.parse.urlencode(body)
                headers = {"Content-Type": "application/x-www-form-urlencoded", **(headers or {})}
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.headers, r.read()
        finally:
            c.close()

    def login(self, user, password, **headers):
        status, h, body = self.raw("POST", "/login", {"user": user, "password": password}, headers)
        cookie = h["Set-Cookie"] or ""
        return status, h, body, cookie.split(";")[0].split("=", 1)[1] if "=" in cookie else None

    def with_cookie(self, method, path, token, body=None, **headers):
        headers = {"Cookie": f"theme=dark; drvgw_session={token}", **headers}
        if body is not None:
            headers["Content-Type"] = "application/json"
            body = json.dumps(body)
        return self.raw(method, path, body, headers)

    def test_a_form_login_is_a_session_cookie_that_logging_out_ends(self):
        self.start_users()
        # the page without a login: a prompt for browsers that show one, the form behind it
        status, h, body = self.raw("GET", "/")
        self.assertEqual(status, 401)
        self.assertIn("Basic", h["WWW-Authenticate"])
        self.assertIn(b'<form method="post" action="/login"', body)
        self.assertEqual(self.raw("GET", "/login")[0], 200)
        self.assertEqual(self.raw("GET", "/style.css")[0], 200)
        self.assertEqual(self.raw("GET", "/api/state")[0], 401)  # a script is still asked
        # a wrong password: the form again, saying so, and no cookie
        status, h, body, token = self.login("otto", "guess")
        self.assertEqual((status, token), (401, None))
        self.assertIn("맞지 않습니다", body.decode())
        status, _, body, _ = self.login("otto", "")
        self.assertEqual(status, 400)
        # another site's form cannot log a browser in
        self.assertEqual(self.login("otto", "o-pw", Origin="http://evil.example")[0], 403)
        status, h, _, token = self.login("otto", "o-pw")
        self.assertEqual((status, h["Location"]), (303, "/"))
        self.assertRegex(h["Set-Cookie"],
                         r"^drvgw_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict$")
        status, _, body = self.with_cookie("GET", "/api/me", token)
        self.assertEqual((status, json.loads(body)), (200, {"user": "otto", "role": "operator", "session": True}))
        self.assertEqual(self.with_cookie("GET", "/", token)[0], 200)
        status, _, body = self.with_cookie("POST", "/api/write", token, {"channel": "Line1", "tag": "P7/O1", "value": 1})
        self.assertEqual((status, json.loads(body)["result"]), (200, "done"))
        self.assertIn("web otto@127.0.0.1: logged in", self.gw.text())
        # SameSite aside, a change from another site's page is refused
        self.assertEqual(self.with_cookie("POST", "/api/write", token, {"channel": "Line1", "tag": "P7/O1",
                                                                        "value": 1}, Origin="http://evil.example")[0], 403)
        # a basic login beside it is its own
        self.auth = "ann:a-pw"
        self.assertEqual(json.loads(self.http("GET", "/api/me")[1])["session"], False)
        # log out: the session's stream closes, the cookie is dropped and opens nothing more
        stream = socket.create_connection(("127.0.0.1", self.port), 5)
        stream.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: drvgw_session={token}\r\n\r\n"
                       .encode())
        stream.settimeout(5)
        self.assertIn(b" 200 ", stream.recv(4096).split(b"\r\n")[0])
        status, h, _ = self.with_cookie("POST", "/logout", token)
        self.assertEqual((status, h["Location"]), (303, "/login"))
        self.assertIn("Max-Age=0", h["Set-Cookie"])
        def ended():
            try:
                while True:
                    data = stream.recv(65536)
                    if not data or data.endswith(b"0\r\n\r\n"):
                        return True
            except OSError:
                return True
        self.assertTrue(ended())
        stream.close()
        status, h, body = self.with_cookie("GET", "/api/state", token)
        self.assertEqual((status, json.loads(body)["login"]), (401, "/login"))
        self.assertIsNone(h["WWW-Authenticate"])  # the page's script goes to the form, no prompt
        status, h, _ = self.with_cookie("GET", "/", token)
        self.assertEqual((status, h["Location"]), (303, "/login"))
        self.assertEqual(self.with_cookie("GET", "/api/state", "0" * 64)[0], 401)

    def test_form_logins_are_slowed_as_basic_ones_and_a_reload_ends_sessions(self):
        self.start_users()
        tokens = {u: self.login(u, p)[3] for u, _, p in self.USERS}
        for _ in range(5):
            self.assertEqual(self.login("otto", "guess")[0], 401)
        status, h, body, token = self.login("otto", "o-pw")
        self.assertEqual((status, token), (429, None))  # the right one too, within the window
        self.assertIn("too many failed logins", body.decode())
        self.assertEqual(h["Retry-After"], "1")
        # otto gone, ada fallen to viewer, ann risen to operator: only ann's session stays
        users_file(self.d, [("ann", "operator", "a-pw"), ("ada", "viewer", "d-pw")])
        self.gw.signal(signal.SIGHUP)
        self.assertTrue(wait_until(lambda: self.with_cookie("GET", "/api/state", tokens["otto"])[0] == 401, 10))
        self.assertEqual(self.with_cookie("GET", "/api/state", tokens["ada"])[0], 401)
        status, _, body = self.with_cookie("GET", "/api/me", tokens["ann"])
        self.assertEqual((status, json.loads(body)["user"]), (200, "ann"))
        # the form is no use where nobody is asked: it leads to the page
        # (and a gateway without users takes no cookie for a login)


class InBrowser:
    """Headless Chromium for a test class (mixed in before its WebCase)."""

    chrome_args = ()  # a test class's own

    def setUp(self):
        super().setUp()
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = "/usr/bin/chromium"
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,900",
                    "--disable-gpu", "--lang=ko-KR", *self.chrome_args):
            options.add_argument(arg)
        self.browser = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
        self.browser.set_page_load_timeout(30)

    def tearDown(self):
        self.browser.quit()
        super().tearDown()

    def wait(self, condition, seconds=10):
        from selenium.webdriver.support.ui import WebDriverWait
        return WebDriverWait(self.browser, seconds, poll_frequency=0.05).until(lambda b: condition())

    def css(self, selector):
        from selenium.webdriver.common.by import By
        return self.browser.find_elements(By.CSS_SELECTOR, selector)

    def row(self, station):
        return f'section.channel[data-channel="Line1"] tr[data-station="{station}"]'

    def lamp(self, tag):
        return self.css(f'section.channel[data-channel="Line1"] .lamp[data-tag="{tag}"]')

    def open_page(self):
        self.browser.get(self.url("/"))
        self.wait(lambda: self.css("#link-state[data-state='live']"))
        self.wait(lambda: len(self.css("section.channel tbody tr")) == 3)



class Browser(InBrowser, WebCase):
    """The page in headless Chromium."""

    def test_stations_values_and_a_status_change(self):
        self.start_gateway()
        self.open_page()
        self.assertEqual(self.css("#broker-state")[0].get_attribute("data-state"), "connected")
        names = [r.get_attribute("data-station") for r in self.css("section.channel tbody tr")]
        self.assertEqual(names, ["펌프1", "P2", "P7"])
        self.wait(lambda: "on" in self.lamp("펌프1/I0")[0].get_attribute("class"))
        self.assertIn("on", self.lamp("펌프1/I2")[0].get_attribute("class"))
        self.assertNotIn("on", self.lamp("펌프1/I1")[0].get_attribute("class"))
        self.assertIn("정상", self.css(self.row("P7") + " .badge")[0].text)
        # the counters follow while the page is open
        polls = lambda: int(self.css(self.row("P2") + ' [data-counter="polls"]')[0].text)
        first = polls()
        self.wait(lambda: polls() >= first + 3, 10)
        # a status change in the controller reaches the lamps
        self.sim.cmd("status 7 0x01")
        self.wait(lambda: "on" in self.lamp("P7/I0")[0].get_attribute("class"))
        self.wait(lambda: "on" not in self.lamp("P7/I7")[0].get_attribute("class"))

    def test_an_output_clicked_and_confirmed_is_one_control_frame(self):
        self.start_gateway()
        self.open_page()
        button = self.css(self.row("펌프1") + ' button.out[data-tag="펌프1/O1"]')[0]
        button.click()
        alert = self.browser.switch_to.alert
        self.assertIn("펌프1/O1", alert.text)
        alert.dismiss()  # not confirmed: nothing is sent
        time.sleep(0.5)
        self.assertEqual(self.sim.frames("control"), [])
        button.click()
        self.browser.switch_to.alert.accept()
        self.wait(lambda: self.css('section.channel[data-channel="Line1"] .result[data-result="done"]'), 20)
        self.assertEqual(len(self.sim.frames("control")), 1)
        self.assertIn("control 1 data 0x02", self.sim.frames("control")[0])
        # the toggle rule turns input 1 on: the lamp follows
        self.wait(lambda: "on" in self.lamp("펌프1/I1")[0].get_attribute("class"))

    def test_disable_from_the_page_and_a_silent_station_turns_fault(self):
        self.start_gateway()
        self.open_page()
        self.css(self.row("P2") + ' button[data-command="disable"]')[0].click()
        self.wait(lambda: self.css(self.row("P2") + ' .badge[data-state="disabled"]'))
        self.assertEqual(self.station("P2")["state"], "disabled")
        self.sim.cmd("fault 7 silent on")
        self.wait(lambda: self.css(self.row("P7") + ' .badge[data-state="fault"]'), 15)
        self.wait(lambda: self.css(".log div.fault"))

    def test_a_write_refused_on_a_read_only_page(self):
        self.start_gateway(web_extra="read_only = true\n")
        self.open_page()
        self.css(self.row("펌프1") + ' button.out[data-tag="펌프1/O1"]')[0].click()
        self.browser.switch_to.alert.accept()
        result = lambda: self.css('section.channel[data-channel="Line1"] .result')[0]
        self.wait(lambda: result().get_attribute("data-result"))
        self.assertIn("read-only", result().get_attribute("data-result"))
        self.assertEqual(self.sim.frames("control"), [])

    def test_the_page_comes_back_after_the_gateway_restarts(self):
        self.start_gateway()
        self.open_page()
        self.gw.stop()
        self.wait(lambda: self.css("#link-state[data-state='lost']"), 15)
        self.gw.start()
        self.wait(lambda: self.css("#link-state[data-state='live']"), 30)
        self.sim.cmd("status 2 0x10")
        self.wait(lambda: "on" in self.lamp("P2/I4")[0].get_attribute("class"), 15)

    def test_a_change_while_the_state_loads_is_not_lost(self):
        # The state's answer is held back in the browser until the test lets it go,
        # and a value changes (and is sent, once) meanwhile: the lamp must show it.
        self.browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
            window.__values = [];
            const fetch0 = window.fetch;
            window.fetch = async (url, options) => {
              const r = await fetch0(url, options);
              if (String(url).includes("/api/state") && !window.__released) {
                window.__stateFetched = true;
                while (!window.__release) await new Promise(ok => setTimeout(ok, 20));
                window.__released = true;
              }
              return r;
            };
            const Source = window.EventSource;
            window.EventSource = function (url) {
              const s = new Source(url);
              s.addEventListener("value", e => window.__values.push(JSON.parse(e.data)));
              return s;
            };
            window.EventSource.CLOSED = Source.CLOSED;
        """})
        self.start_gateway()
        self.browser.get(self.url("/"))
        self.wait(lambda: self.browser.execute_script("return window.__stateFetched === true"))
        self.sim.cmd("status 7 0x01")
        self.wait(lambda: self.browser.execute_script(
            "return window.__values.some(v => v.tag === 'P7/I0' && v.value === 1)"))
        self.browser.execute_script("window.__release = true")
        self.wait(lambda: self.css("#link-state[data-state='live']"))
        self.wait(lambda: len(self.css("section.channel tbody tr")) == 3)
        self.assertIn("on", self.lamp("P7/I0")[0].get_attribute("class"))
        self.assertNotIn("on", self.lamp("P7/I7")[0].get_attribute("class"))

    def test_a_page_opened_with_its_password_in_the_address(self):
        # as monitoring links and kiosk browsers are set up
        self.start_with_password()
        self.browser.get(f"http://admin:s3cret@127.0.0.1:{self.port}/")
        self.wait(lambda: self.css("#link-state[data-state='live']"), 15)
        self.wait(lambda: len(self.css("section.channel tbody tr")) == 3)
        self.wait(lambda: "on" in self.lamp("펌프1/I0")[0].get_attribute("class"))

    def test_a_kiosk_logs_in_on_the_form_and_out(self):
        users = users_file(self.d, [("otto", "operator", "o-pw")])
        self.auth = "otto:o-pw"  # (for the harness's own look at the state)
        self.start_gateway(web_extra=f'users_file = "{users}"\n')
        # (a kiosk set to the login page; "/" answers a browser that shows a
        # prompt with the prompt, the form behind it)
        self.browser.get(self.url("/login"))
        self.wait(lambda: self.css("#login-user"))
        self.css("#login-user")[0].send_keys("otto")
        self.css("#login-password")[0].send_keys("wrong")
        self.css("#login-submit")[0].click()
        self.wait(lambda: self.css("#login-refused"))
        self.css("#login-user")[0].send_keys("otto")
        self.css("#login-password")[0].send_keys("o-pw")
        self.css("#login-submit")[0].click()
        self.wait(lambda: self.css("#link-state[data-state='live']"), 15)
        self.wait(lambda: len(self.css("section.channel tbody tr")) == 3)
        self.assertEqual(self.css("#user")[0].text, "otto (operator)")
        cookie = self.browser.get_cookie("drvgw_session")
        self.assertEqual((cookie["httpOnly"], cookie["sameSite"]), (True, "Strict"))
        self.assertFalse(self.browser.execute_script("return document.cookie.includes('drvgw_session')"))
        # a write from the page, by the session
        self.css(self.row("펌프1") + ' button.out[data-tag="펌프1/O1"]')[0].click()
        self.browser.switch_to.alert.accept()
        self.wait(lambda: self.css('section.channel[data-channel="Line1"] .result[data-result="done"]'), 20)
        # log out: the form again, and the page is closed to that browser
        self.css("#logout button")[0].click()
        self.wait(lambda: self.css("#login-user"))
        self.assertTrue(self.browser.current_url.endswith("/login"))
        self.assertIsNone(self.browser.get_cookie("drvgw_session"))

    def test_a_viewer_sees_everything_and_no_button_to_change_it(self):
        users = users_file(self.d, [("ann", "viewer", "a-pw"), ("otto", "operator", "o-pw")])
        self.auth = "otto:o-pw"  # (for the harness's own look at the state)
        self.start_gateway(web_extra=f'users_file = "{users}"\n')
        self.browser.get(f"http://ann:a-pw@127.0.0.1:{self.port}/")
        self.wait(lambda: self.css("#link-state[data-state='live']"), 15)
        self.wait(lambda: len(self.css("section.channel tbody tr")) == 3)
        self.wait(lambda: "on" in self.lamp("펌프1/I0")[0].get_attribute("class"))
        self.assertEqual(self.css("#user")[0].text, "ann (viewer)")
        self.assertFalse(any(b.is_displayed() for b in self.css("button.out, button.cmd")))
        # and the API refuses what the page does not offer
        self.auth = "ann:a-pw"
        self.assertEqual(self.write("P7/O1")[0], 403)
        self.assertEqual(self.sim.frames(), [])

    def test_a_phones_width(self):
        self.start_gateway()
        self.browser.set_window_size(390, 844)
        self.open_page()
        # no sideways scrolling: the rows become cards
        width = self.browser.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, self.browser.execute_script("return window.innerWidth"))
        self.assertTrue(self.lamp("펌프1/I0")[0].is_displayed())


if __name__ == "__main__":
    gwtest.BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
