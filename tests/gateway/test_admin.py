#!/usr/bin/python3
"""A channel's settings and a scan of its line from drvgw's page: the API
against the driver's own files and drvcfg/drvscan, every role, the refusals;
the page in headless Chromium over HTTPS. A real broker, mcsim on
pseudo-terminals, drvgw.

Run: test_admin.py BIN_FOLDER   (under Debian's /usr/bin/python3)"""
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gwtest  # noqa: E402
from gwtest import Gateway, Sim, Watcher, channel_config, free_port, wait_until  # noqa: E402
from test_web import COM, PREFIX, InBrowser, WebCase, make_certificate, trusting, users_file  # noqa: E402

USERS = [("ann", "viewer", "a-pw"), ("otto", "operator", "o-pw"), ("ada", "admin", "d-pw")]
# a line with stations at scattered numbers, two of them garbled, for the scans
SCATTERED = {25: ("0x3C", "badcheck"), 31: ("0x01", "wrongstation"), 40: ("0x42", None), 44: ("0x07", None)}


def drvcfg_json(path):
    r = subprocess.run([os.path.join(gwtest.BIN, "drvcfg"), "show", path, "--json"], capture_output=True,
                       text=True, check=True)
    return json.loads(r.stdout)


class AdminCase(WebCase):
    """Line1 (three stations) and Line2 (one, on a line of its own), users of
    every role; requests as ada (admin) unless a test says otherwise."""

    def setUp(self):
        super().setUp()
        self.sim2 = Sim(self.d, os.path.join(self.d, "line2"), ["3:0x11"], name="sim2")
        self.cfg = os.path.join(self.d, "Line1.cfg")
        channel_config(os.path.join(self.d, "Line2.cfg"), COM[1], [("Q3", 3)])
        self.users = users_file(self.d, USERS)
        self.auth = "ada:d-pw"

    def tearDown(self):
        super().tearDown()
        self.sim2.stop()

    def start_gateway(self, web_extra="", gateway_extra="", tables="", env=None):
        toml = (f'[gateway]\nid = "w"\nstatus_interval = 2\n{gateway_extra}\n'
                f'[broker]\nhost = "127.0.0.1"\nport = {self.broker.port}\nkeepalive = 5\n\n'
                f'[ports]\nCOM{COM[0]} = "{self.sim.link}"\nCOM{COM[1]} = "{self.sim2.link}"\n\n'
                f'[web]\nport = {self.port}\nusers_file = "{self.users}"\n{web_extra}\n{tables}\n'
                f'[[channel]]\nname = "Line1"\nconfig = "Line1.cfg"\n\n'
                f'[[channel]]\nname = "Line2"\nconfig = "Line2.cfg"\n')
        self.gw = Gateway(self.d, toml, env=env).start()
        self.assertTrue(wait_until(lambda: self.state_or_none() is not None, 15), self.gw.text())
        self.assertTrue(wait_until(lambda: all(s["state"] == "ok" for s in self.stations_now()), 15),
                        self.gw.text())

    def settings(self, channel="Line1"):
        status, body, headers = self.http("GET", f"/api/channels/{channel}/settings")
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(headers["ETag"], f'"{answer["etag"]}"')
        return answer

    def put(self, settings, etag, channel="Line1"):
        headers = {"If-Match": f'"{etag}"'} if etag else {}
        status, body, _ = self.http("PUT", f"/api/channels/{channel}/settings", settings, headers=headers)
        return status, json.loads(body)

    def scan(self, body, channel="Line1", timeout=120):
        status, answer, _ = self.http("POST", f"/api/channels/{channel}/scan", body, timeout=timeout)
        return status, json.loads(answer)

    def file_bytes(self):
        with open(self.cfg, "rb") as f:
            return f.read()

    def polls(self, channel, station):
        state = self.state_or_none()
        c = next(c for c in state["channels"] if c["name"] == channel)
        return next(s for s in c["stations"] if s["name"] == station)["polls"]


class Settings(AdminCase):
    def test_a_round_trip_equals_drvcfg_and_a_save_restarts_that_channel_alone(self):
        self.start_gateway()
        watch = Watcher(self.broker.port, f"{PREFIX}/Line2/#")
        try:
            got = self.settings()
            etag = got.pop("etag")
            self.assertEqual(got, drvcfg_json(self.cfg))
            # every role reads them; only an admin changes them
            for user, role, password in USERS[:2]:
                self.auth = f"{user}:{password}"
                self.assertEqual(self.settings()["etag"], etag)
                status, answer = self.put(got, etag)
                self.assertEqual(status, 403, answer)
                self.assertIn(f"the role {role} may not change settings", answer["error"])
                self.assertEqual(self.scan({"from": 0, "to": 1})[0], 403)
                self.assertEqual(self.http("DELETE", "/api/channels/Line1/scan")[0], 403)
            self.auth = "ada:d-pw"
            # the same settings sent back change nothing in the file
            before = self.file_bytes()
            status, answer = self.put(got, etag)
            self.assertEqual(status, 200, answer)
            self.assertEqual(self.file_bytes(), before)
            # a station added and the line changed: the file as drvcfg reads it
            line2_polls = self.polls("Line2", "Q3")
            watch.messages.clear()
            self.sim.cmd("add 9 0x21")
            got["stations"].append({"name": "새 펌프", "number": 9, "description": "북쪽 (north)", "period_ms": 300})
            got.update(retries=2, timeout_ms=2000, delay_ms=5)
            status, answer = self.put(got, etag)
            self.assertEqual(status, 200, answer)
            self.assertTrue(answer["restarted"])
            new_etag = answer.pop("etag")
            answer.pop("restarted")
            self.assertNotEqual(new_etag, etag)
            self.assertEqual(answer, got)
            self.assertEqual(drvcfg_json(self.cfg), got)
            # the channel runs with them: the new station is polled and its inputs published
            self.assertTrue(wait_until(lambda: any(s["name"] == "새 펌프" and s["state"] == "ok"
                                                   for s in self.stations_now()), 15), self.gw.text())
            state = self.state_or_none()["channels"][0]
            self.assertEqual(state["tags"].get("새 펌프/I0"), 1)
            self.assertIn("web ada@127.0.0.1: settings Line1: saved", self.gw.text())
            # the other channel ran on: polled throughout, never told off
            self.assertTrue(wait_until(lambda: self.polls("Line2", "Q3") > line2_polls + 5, 10))
            self.assertEqual([m for m in watch.on(f"{PREFIX}/Line2/state") if "off" in m[1]], [])
            self.assertNotIn("Line2: stopped", self.gw.text())
            # the etag given is the new file's: an old one is refused
            self.assertEqual(self.put(got, etag)[0], 412)
            self.assertEqual(self.put(got, new_etag)[0], 200)
        finally:
            watch.close()

    def test_each_refusal_in_the_drivers_words_with_nothing_written(self):
        self.start_gateway()
        good = self.settings()
        etag = good.pop("etag")
        before = self.file_bytes()

        def changed(**line):
            s = json.loads(json.dumps(good))
            stations = line.pop("stations", None)
            s.update(line)
            if stations:
                for i, change in stations.items():
                    s["stations"][i].update(change)
            return s
        cases = [
            (changed(stations={0: {"number": 255}}), "stations[0].number", "국번은 0에서 254 까지의 범위로 설정 가능합니다."),
            (changed(stations={2: {"number": 2}}), "stations[2].number", "스테이션의 국번이 중복되었습니다."),
            (changed(stations={1: {"name": ""}}), "stations[1].name", None),
            (changed(stations={1: {"name": "펌프1"}}), "stations[1].name", None),
            (changed(stations={0: {"period_ms": 50}}), "stations[0].period_ms", None),
            (changed(timeout_ms=1000000), "timeout_ms", "Timeout은 1초에서 999초 까지의 범위로 설정 가능합니다."),
            (changed(timeout_ms=1500), "timeout_ms", "Timeout은 1초에서 999초 까지의 범위로 설정 가능합니다."),
            (changed(baud=12345), "baud", "통신 속도가 잘 못 설정되었습니다."),
            (changed(baud="fast"), "baud", "통신 속도가 잘 못 설정되었습니다."),
            (changed(port="COM37"), "port", "통신 포트는 COM1에서 COM36 중에서 선택해야 합니다."),
            (changed(retries=11), "retries", None),
            (changed(stations={0: {"name": "P/1"}}), None, "cannot be a topic level"),
            # what no log line, topic or file should hold
            (changed(stations={1: {"name": "P\0x"}}), "stations[1].name", "이름에 제어 문자를 쓸 수 없습니다"),
            (changed(stations={1: {"name": "P\nx"}}), "stations[1].name", "이름에 제어 문자를 쓸 수 없습니다"),
            (changed(stations={1: {"name": "펌" * 33}}), "stations[1].name",
             "이름은(는) CP949로 64바이트까지 쓸 수 있습니다"),
        ]
        for settings, field, text in cases:
            status, answer = self.put(settings, etag)
            self.assertEqual(status, 422, (field, answer))
            self.assertEqual(answer["field"], field, answer)
            if text:
                self.assertIn(text, answer["error"])
            else:
                self.assertTrue(answer["error"])
            self.assertEqual(self.file_bytes(), before, field)
        # without If-Match, or not JSON
        self.assertEqual(self.put(good, None)[0], 428)
        status, _, _ = self.http("PUT", "/api/channels/Line1/settings", b"{", headers={"If-Match": etag})
        self.assertEqual(status, 400)
        self.assertEqual(self.put(good, etag, channel="Nope")[0], 404)
        # the file changed on disk since it was read: 412, and the change on disk stays
        gwtest.drvcfg("set", self.cfg, "--retries", "3")
        changed_on_disk = self.file_bytes()
        status, answer = self.put(changed(retries=1), etag)
        self.assertEqual(status, 412, answer)
        self.assertEqual(self.file_bytes(), changed_on_disk)
        # a place the gateway may not write: 409 naming it, nothing lost
        etag = self.settings()["etag"]
        os.chmod(self.cfg, 0o444)
        status, answer = self.put(changed(retries=1), etag)
        self.assertEqual(status, 409, answer)
        self.assertIn(self.cfg, answer["error"])
        self.assertEqual(self.file_bytes(), changed_on_disk)
        # the channel ran on through all of it
        self.assertEqual(self.state_or_none()["channels"][0]["state"], "ok")

    def test_read_only_and_the_rules_the_page_offers(self):
        self.start_gateway(web_extra="read_only = true\n")
        got = self.settings()
        etag = got.pop("etag")
        self.assertEqual(self.put(got, etag)[0], 403)
        self.assertEqual(self.scan({"from": 0, "to": 3})[0], 403)
        status, body, _ = self.http("GET", "/api/rules")
        rules = json.loads(body)
        self.assertEqual(rules["baud_rates"], [150, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400])
        self.assertEqual((rules["ports"][0], len(rules["ports"])), ("COM1", 36))
        self.assertEqual(rules["station_number"], {"low": 0, "high": 254})
        self.assertEqual(rules["timeout_s"], {"low": 1, "high": 999})
        self.assertEqual(rules["period_s"], {"low": 0.1, "high": 999.9})


class Scan(AdminCase):
    def scattered(self):
        for number, (status, fault) in SCATTERED.items():
            self.assertEqual(self.sim.cmd(f"add {number} {status}"), "ok")
            if fault:
                self.assertEqual(self.sim.cmd(f"fault {number} {fault} on"), "ok")

    def drvscan(self, *args):
        """drvscan on Line1's line, as a user would run it with the gateway stopped."""
        links = os.path.join(self.d, "dosdevices")
        os.makedirs(links, exist_ok=True)
        if not os.path.lexists(os.path.join(links, f"com{COM[0]}")):
            os.symlink(self.sim.link, os.path.join(links, f"com{COM[0]}"))
        r = subprocess.run([os.path.join(gwtest.BIN, "drvscan"), f"COM{COM[0]}", "--json", *args],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, KRANDOLIX_DOSDEVICES=links))
        self.assertEqual(r.returncode, 0, r.stderr)
        return json.loads(r.stdout)

    @staticmethod
    def without_times(result):
        return dict(result, stations=[{k: v for k, v in s.items() if k != "reply_ms"} for s in result["stations"]])

    def events(self):
        """The scan events of the event stream, gathered on a thread of their own."""
        seen = []
        sock = socket.create_connection(("127.0.0.1", self.port), timeout=60)
        import base64
        sock.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic " +
                     base64.b64encode(self.auth.encode()) + b"\r\n\r\n")

        def read():
            buffer = b""
            try:
                while True:
                    chunk = sock.recv(65536)
                    if not chunk:
                        return
                    buffer += chunk
                    for line in buffer.split(b"\n"):
                        if line.startswith(b"data: ") and b'"step"' in line:
                            seen.append(json.loads(line[6:]))
                    buffer = buffer[buffer.rfind(b"\n") + 1:]
            except OSError:
                return
        threading.Thread(target=read, daemon=True).start()
        return sock, seen

    def test_findings_equal_drvscans_and_the_channel_runs_again(self):
        self.scattered()
        self.start_gateway()
        stream, seen = self.events()
        status, found = self.scan({"from": 0, "to": 45, "baud": "current", "timeout_ms": 100})
        self.assertEqual(status, 200, found)
        self.assertEqual(sorted(found), ["baud", "garbled", "port", "stations"])
        self.assertEqual([s["number"] for s in found["stations"]], [1, 2, 7, 40, 44])
        self.assertEqual(found["garbled"], [{"number": 25, "reason": "check"}, {"number": 31, "reason": "station"}])
        # as they were found, on the event stream
        self.assertTrue(wait_until(lambda: any(e["step"] == "end" for e in seen), 5), seen)
        answered = [e["number"] for e in seen if e["step"] == "answered"]
        self.assertEqual(answered, [1, 2, 7, 40, 44])
        self.assertTrue(any(e["step"] == "polling" and e["total"] == 46 for e in seen))
        stream.close()
        # the channel runs again with its settings, and says so
        self.assertTrue(wait_until(lambda: self.state_or_none()["channels"][0]["state"] == "ok"
                                   and self.polls("Line1", "P2") > 2, 15), self.gw.text())
        self.assertIn("web ada@127.0.0.1: scan Line1 on COM", self.gw.text())
        self.assertIn("web ada@127.0.0.1: scan Line1: done, 5 answered, 2 garbled; the channel runs again",
                      self.gw.text())
        # what drvscan finds on the same line, the gateway stopped
        self.gw.stop()
        self.gw = None
        self.assertEqual(self.without_times(self.drvscan("--from", "0", "--to", "45", "--timeout", "100")),
                         self.without_times(found))

    def test_every_rate_as_drvscan_gives_it(self):
        self.start_gateway()
        status, found = self.scan({"from": 0, "to": 8, "baud": "all", "timeout_ms": 60})
        self.assertEqual(status, 200, found)
        self.gw.stop()
        self.gw = None
        self.assertEqual(found, self.drvscan("--from", "0", "--to", "8", "--timeout", "60", "--baud", "all"))

    def test_one_scan_at_a_time_cancel_and_what_waits_meanwhile(self):
        self.start_gateway()
        outcome = {}
        scanning = threading.Thread(target=lambda: outcome.update(answer=self.scan({"timeout_ms": 300})))
        scanning.start()
        self.assertTrue(wait_until(lambda: "the channel is stopped until it ends" in self.gw.text(), 10))
        # a second scan, a save, a write: refused while it runs; the other channel runs on
        self.assertEqual(self.scan({"from": 0, "to": 1})[0], 409)
        got = self.settings()
        etag = got.pop("etag")
        status, answer = self.put(got, etag)
        self.assertEqual(status, 409, answer)
        status, answer = self.write("P7/O1")
        self.assertEqual(answer["result"], "refused")
        self.assertIn("being scanned", answer["reason"])
        self.assertEqual(self.sim.frames(), [])
        q3 = self.polls("Line2", "Q3")
        self.assertTrue(wait_until(lambda: self.polls("Line2", "Q3") > q3 + 3, 10))
        # an operator may not cancel it; an admin may
        self.auth = "otto:o-pw"
        self.assertEqual(self.http("DELETE", "/api/channels/Line1/scan")[0], 403)
        self.auth = "ada:d-pw"
        started = time.monotonic()
        status, body, _ = self.http("DELETE", "/api/channels/Line1/scan")
        self.assertEqual(status, 200, body)
        scanning.join(10)
        self.assertFalse(scanning.is_alive())
        self.assertLess(time.monotonic() - started, 3)
        status, found = outcome["answer"]
        self.assertEqual(status, 200)
        self.assertTrue(found["cancelled"])
        self.assertEqual([s["number"] for s in found["stations"]][:1], [1])
        self.assertEqual(self.http("DELETE", "/api/channels/Line1/scan")[0], 404)
        self.assertTrue(wait_until(lambda: self.state_or_none()["channels"][0]["state"] == "ok"
                                   and self.write("P7/O1") == (200, {"result": "done"}), 15), self.gw.text())

    def test_a_client_that_goes_away_and_a_lost_port(self):
        self.start_gateway()
        import base64
        body = json.dumps({"timeout_ms": 300}).encode()
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"POST /api/channels/Line1/scan HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      b"Authorization: Basic " + base64.b64encode(self.auth.encode()) +
                      b"\r\nContent-Type: application/json\r\nContent-Length: " +
                      str(len(body)).encode() + b"\r\n\r\n" + body)
            self.assertTrue(wait_until(lambda: "the channel is stopped until it ends" in self.gw.text(), 10))
        self.assertTrue(wait_until(lambda: "its client has gone: cancelled" in self.gw.text(), 5), self.gw.text())
        self.assertTrue(wait_until(lambda: "the channel runs again" in self.gw.text(), 5), self.gw.text())
        self.assertTrue(wait_until(lambda: self.state_or_none()["channels"][0]["state"] == "ok", 10))
        # a line that is gone cannot be scanned
        reply = self.sim.cmd("hangup")
        os.remove(self.sim.link)
        self.assertTrue(wait_until(lambda: self.state_or_none()["channels"][0]["state"] == "port_lost", 20))
        status, answer = self.scan({"from": 0, "to": 3})
        self.assertEqual(status, 409, answer)
        self.assertIn("cannot be scanned", answer["error"])
        os.symlink(reply.split()[2], self.sim.link)


class Page(InBrowser, AdminCase):
    """The page over HTTPS in headless Chromium: commissioning a station found by a scan."""

    chrome_args = ("--ignore-certificate-errors",)

    def start_gateway(self, web_extra="", gateway_extra="", tables="", env=None):
        cert, key = make_certificate(self.d, "page", "localhost")
        self.tls = trusting(cert)
        super().start_gateway(f'cert_file = "{cert}"\nkey_file = "{key}"\n{web_extra}', gateway_extra, tables, env)

    def open_as(self, user, password):
        self.browser.get(f"https://{user}:{password}@127.0.0.1:{self.port}/")
        try:
            self.wait(lambda: self.css("#link-state[data-state='live']"), 15)
        except Exception:
            print(self.browser.get_log("browser"), self.browser.page_source[:3000], self.gw.text()[-3000:])
            raise
        self.wait(lambda: len(self.css("section.channel[data-channel='Line1'] tbody tr")) == 3)
        panel = 'section.channel[data-channel="Line1"] details.admin'
        self.css(panel + " summary")[0].click()
        self.wait(lambda: self.css(panel + ' form.settings [data-field="port"]'))
        return panel

    def test_scan_add_a_found_station_save_and_see_it_polled(self):
        self.assertEqual(self.sim.cmd("add 12 0x03"), "ok")
        self.start_gateway()
        panel = self.open_as("ada", "d-pw")
        self.assertEqual(self.css("#user")[0].text, "ada (admin)")
        for name, value in (("from", "10"), ("to", "14"), ("timeout_ms", "100")):
            box = self.css(panel + f' form.scan [data-field="{name}"]')[0]
            box.clear()
            box.send_keys(value)
        self.css(panel + " button.start-scan")[0].click()
        alert = self.browser.switch_to.alert
        self.assertIn("polled", alert.text)
        alert.accept()
        found = panel + ' .found-station[data-number="12"]'
        self.wait(lambda: self.css(found + " input.new-name"), 20)
        self.assertIn("0x03", self.css(found)[0].text)
        self.css(found + " input.new-name")[0].send_keys("신규12")
        self.css(found + " button.add-found")[0].click()
        # a refused field first: shown beside it, the entries kept
        number = self.css(panel + ' [data-field="stations[0].number"]')[0]
        number.clear()
        number.send_keys("255")
        self.css(panel + " button.save")[0].click()
        beside = panel + ' .refusal[data-for="stations[0].number"]'
        self.wait(lambda: "0에서 254" in self.css(beside)[0].text)
        self.assertEqual(self.css(panel + ' [data-field="stations[0].number"]')[0].get_attribute("value"), "255")
        self.assertEqual(self.css(panel + ' [data-field="stations[3].name"]')[0].get_attribute("value"), "신규12")
        self.assertEqual(drvcfg_json(self.cfg)["stations"][0]["number"], 1)
        number.clear()
        number.send_keys("1")
        self.css(panel + " button.save")[0].click()
        self.wait(lambda: self.css(panel + ' .settings-note[data-result="saved"]'), 15)
        self.assertEqual(self.css(beside)[0].text, "")
        # the channel back with the new station, its lamps lit from the controller's status
        row = 'section.channel[data-channel="Line1"] tr[data-station="신규12"]'
        self.wait(lambda: self.css(row), 15)
        self.wait(lambda: "on" in self.css(row + ' .lamp[data-tag="신규12/I1"]')[0].get_attribute("class"), 15)
        self.assertNotIn("on", self.css(row + ' .lamp[data-tag="신규12/I2"]')[0].get_attribute("class"))
        self.assertEqual(drvcfg_json(self.cfg)["stations"][3], {"name": "신규12", "number": 12, "description": "",
                                                                "period_ms": 1000})

    def test_a_viewer_reads_the_settings_and_can_change_nothing(self):
        self.start_gateway()
        panel = self.open_as("ann", "a-pw")
        self.assertEqual(self.css("#user")[0].text, "ann (viewer)")
        self.assertEqual(self.css(panel + ' [data-field="port"]')[0].get_attribute("value"), f"COM{COM[0]}")
        self.assertTrue(all(not e.is_enabled() for e in self.css(panel + " form.settings input, form.settings select")))
        self.assertFalse(any(b.is_displayed() for b in self.css(panel + " button")))
        self.assertFalse(any(b.is_displayed() for b in self.css("button.out, button.cmd")))
        self.auth = "ann:a-pw"
        self.assertEqual(self.write("P7/O1")[0], 403)
        self.assertEqual(self.scan({"from": 0, "to": 1})[0], 403)
        self.assertEqual(self.sim.frames(), [])


if __name__ == "__main__":
    gwtest.BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
