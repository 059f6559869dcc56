"""One download under Wine against the local HTTPS test server: what is requested, what is
stored, and that every failure leaves the target byte for byte as it was."""

import gzip
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import harness
import update_fixture
from update_fixture import cert, us

FETCH = os.path.join(harness.BUILD, "fetchfile.exe")
LIFE = os.path.join(harness.BUILD, "requestlife.exe")
HOLD = os.path.join(harness.BUILD, "holdfile.exe")
HOST = harness.SERVER_HOST
OLD = b"previous content \x00\xff\r\n"


class DownloadTest(update_fixture.UpdateServerTest):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.base = f"https://{HOST}:{cls.server.port}"

    def setUp(self):
        super().setUp()
        self.dir = tempfile.mkdtemp()
        self.data = os.path.join(self.dir, "Almerit", "Velmora")
        os.makedirs(self.data)
        self.target = os.path.join(self.data, "allowedEntities")
        with open(self.target, "wb") as f:
            f.write(OLD)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def fetch(self, url, folder=None, name="allowedEntities", env=None):
        folder = harness.winpath(folder or self.data)
        # A plain name goes through updateFile, to the update server under its own name.
        args = [url, folder, name] if "://" in url else ["--update", url, folder, name]
        status, out, err = harness.run(args, program=FETCH, env=env)
        self.assertIn(status, (0, 1), err)
        return out.strip()

    def content(self, path=None):
        with open(path or self.target, "rb") as f:
            return f.read()

    def assert_untouched(self):
        self.assertEqual(self.content(), OLD)
        self.assertEqual(sorted(os.listdir(self.data)), ["allowedEntities"])  # no temporary file left

    # --- success ---------------------------------------------------------------------------

    def test_update_request_and_binary_body(self):
        body = bytes(range(256)) * 4000
        self.server.routes["/v1/allowedEntities/"] = us.ok(body, [("Set-Cookie", "session=1; Path=/")])
        self.assertEqual(self.fetch("allowedEntities"), "ok")
        self.assertEqual(self.content(), body)
        self.assertEqual(sorted(os.listdir(self.data)), ["allowedEntities"])
        [request] = self.server.requests
        self.assertTrue(harness.VERSION, "VELMORA_VERSION not set")
        self.assertEqual((request.method, request.path, request.query),
                         ("GET", "/v1/allowedEntities/", f"version={harness.VERSION}"))
        self.assertEqual(request.header("Accept-Encoding"), "gzip")
        self.assertEqual(request.header("Host"), HOST)
        # Nothing of our own beyond the coding offer: no cookie, no credentials, no proxy headers.
        names = {name.lower() for name, _ in request.headers} - {"user-agent"}
        self.assertEqual(names, {"host", "connection", "accept-encoding"})
        self.assertNotEqual(request.header("Connection").lower(), "close")

    def test_updateinfo_is_stored_as_updateinfo_txt(self):
        self.server.routes["/v1/updateinfo/"] = us.ok(b"1.0.13\n")
        self.assertEqual(self.fetch("updateinfo", name="updateinfo.txt"), "ok")
        self.assertEqual(self.content(os.path.join(self.data, "updateinfo.txt")), b"1.0.13\n")
        self.assertFalse(os.path.exists(os.path.join(self.data, "updateinfo")))

    def test_successful_variants(self):
        big = os.urandom(3 << 20)
        cases = [
            ("relative redirect", {"/a/b": us.redirect("../final?x=1"), "/final": us.ok(b"redirected")}, b"redirected"),
            ("cookie not returned", {"/a/b": us.Reply("HTTP/1.1 303 See Other", [("Location", "/final"), ("Set-Cookie", "s=1")]),
                                     "/final": lambda r: us.ok(b"cookie: " + str(r.header("Cookie")).encode())},
             b"cookie: None"),
            ("gzip", {"/a/b": us.gzipped(big)}, big),
            ("other coding as sent", {"/a/b": us.ok(b"\x01raw", [("Content-Encoding", "identity")])}, b"\x01raw"),
            ("no Content-Length", {"/a/b": us.Reply("HTTP/1.1 200 OK", body=b"until close", length=None)}, b"until close"),
            ("empty", {"/a/b": us.ok(b"")}, b""),
            ("nine redirects, then 200", {**{f"/a/b" if i == 0 else f"/r{i}": us.redirect(f"/r{i + 1}") for i in range(9)},
                                          "/r9": us.ok(b"tenth request")}, b"tenth request"),
        ]
        for what, routes, expected in cases:
            with self.subTest(what):
                self.server.reset()
                self.server.routes.update(routes)
                self.assertEqual(self.fetch(self.base + "/a/b"), "ok")
                self.assertEqual(self.content(), expected)
                self.assertEqual(sorted(os.listdir(self.data)), ["allowedEntities"])

    def test_proxy_variables_change_nothing(self):
        self.server.routes["/a/b"] = us.ok(b"direct")
        proxy = "http://127.0.0.1:9"
        env = {k: proxy for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy")}
        self.assertEqual(self.fetch(self.base + "/a/b", env=env), "ok")
        self.assertEqual(self.content(), b"direct")

    def test_missing_folders_are_created(self):
        folder = os.path.join(self.dir, "new", "deeper", "Velmora")
        self.server.routes["/a/b"] = us.ok(b"fresh")
        self.assertEqual(self.fetch(self.base + "/a/b", folder=folder), "ok")
        self.assertEqual(self.content(os.path.join(folder, "allowedEntities")), b"fresh")

    # --- failures: the target stays as it was ----------------------------------------------

    def test_failures_leave_the_target(self):
        url = self.base + "/a/b"
        chain = {"/a/b": us.redirect("/r1"), **{f"/r{i}": us.redirect(f"/r{i + 1}") for i in range(1, 11)}}
        cases = [
            ("404 with its own phrase", {"/a/b": us.Reply("HTTP/1.1 404 Nicht gefunden", body=b"page")},
             "Statuscode: 404 Nicht gefunden", 1),
            ("204", {"/a/b": us.Reply("HTTP/1.1 204 No Content", length=None)}, "Statuscode: 204 No Content", 1),
            ("302 without Location", {"/a/b": us.redirect(None)}, "Statuscode: 302 Found", 1),
            ("eleven redirects", chain, f'Get "{self.base}/r10": stopped after 10 redirects', 10),
            ("https to http", {"/a/b": us.redirect(f"http://plain.velmora.test:{self.server.port}/a/b")},
             f'Get "http://plain.velmora.test:{self.server.port}/a/b": redirect to a non-https URL refused', 1),
            ("corrupt gzip", {"/a/b": us.Reply("HTTP/1.1 200 OK", [("Content-Encoding", "gzip")],
                                               gzip.compress(b"x" * 1000)[:-8] + b"garbage!")}, "gzip: ", 1),
            ("short body", {"/a/b": us.Reply("HTTP/1.1 200 OK", body=b"0123456789", length=100)},
             "unexpected EOF: body ended after 10 of 100 bytes", 1),
        ]
        for what, routes, expected, requests in cases:
            with self.subTest(what):
                self.server.reset()
                self.server.routes.update(routes)
                self.assertTrue(self.fetch(url).startswith(expected), expected)
                self.assertEqual(len(self.server.requests), requests)
                self.assert_untouched()

    def test_certificates_that_do_not_verify(self):
        for name in ("wrongname", "expired", "untrusted"):
            with self.subTest(name), us.UpdateServer(*cert(name)) as server:
                url = f"https://{HOST}:{server.port}/v1/allowedEntities/"
                out = self.fetch(url)
                self.assertTrue(out.startswith(f'Get "{url}": '), out)
                self.assertEqual(server.requests, [])
                self.assert_untouched()

    def test_data_folder_that_is_a_file(self):
        self.server.routes["/a/b"] = us.ok(b"new")
        out = self.fetch(self.base + "/a/b", folder=self.target)
        self.assertTrue(out.startswith(f"mkdir {harness.winpath(self.target)}: "), out)
        self.assert_untouched()

    def test_target_that_is_a_folder(self):
        os.remove(self.target)
        os.makedirs(os.path.join(self.target, "inside"))
        self.server.routes["/a/b"] = us.ok(b"new")
        out = self.fetch(self.base + "/a/b")
        self.assertTrue(out.startswith(f"open {harness.winpath(self.target)}: "), out)
        self.assertEqual(os.listdir(self.target), ["inside"])
        self.assertEqual(sorted(os.listdir(self.data)), ["allowedEntities"])

    def test_empty_location_is_a_final_response(self):
        for location in ("", "   "):
            with self.subTest(repr(location)):
                self.server.reset()
                self.server.routes["/a/b"] = us.redirect(location)
                self.assertEqual(self.fetch(self.base + "/a/b"), "Statuscode: 302 Found")
                self.assertEqual(len(self.server.requests), 1)
                self.assert_untouched()

    def hold(self, sharing):
        """Another program holding the target open for reading with `sharing`; returns it and
        the file whose creation lets it read the target again through its handle."""
        go = os.path.join(self.dir, "go")
        holder = harness.Background([sharing, harness.winpath(self.target), harness.winpath(go)], program=HOLD)
        self.addCleanup(holder.close)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(holder.out_file.name, "rb") as f:
                if f.read().startswith(b"held\n"):
                    return holder, go
            time.sleep(0.05)
        self.fail("the holder did not open the target: " + holder.stderr())

    def test_a_reader_sharing_writing_does_not_block_the_update(self):
        body = b"new list\n" * 1000
        self.server.routes["/a/b"] = us.ok(body)
        holder, go = self.hold("rw")
        self.assertEqual(self.fetch(self.base + "/a/b"), "ok")
        self.assertEqual(self.content(), body)
        self.assertEqual(sorted(os.listdir(self.data)), ["allowedEntities"])
        open(go, "w").close()
        self.assertEqual(holder.wait(), 0)
        with open(holder.out_file.name, "rb") as f:
            self.assertEqual(f.read(), b"held\n" + body)  # what the reader's own handle sees

    def test_targets_that_may_not_be_written_stay(self):
        self.server.routes["/a/b"] = us.ok(b"new")
        for sharing in ("r", "none"):
            with self.subTest(f"held sharing {sharing!r}"):
                holder, go = self.hold(sharing)
                out = self.fetch(self.base + "/a/b")
                self.assertTrue(out.startswith(f"open {harness.winpath(self.target)}: "), out)
                open(go, "w").close()
                self.assertEqual(holder.wait(), 0)
                os.remove(go)
                self.assert_untouched()
        for attribute in ("+h", "+s"):
            with self.subTest(f"attrib {attribute}"):
                target = harness.winpath(self.target)
                harness.run(["/c", "attrib", attribute, target], program="cmd")
                out = self.fetch(self.base + "/a/b")
                status, shown, _ = harness.run(["/c", "attrib", target], program="cmd")
                harness.run(["/c", "attrib", "-" + attribute[1], target], program="cmd")
                self.assertTrue(out.startswith(f"open {target}: "), out)
                self.assertIn(attribute[1].upper(), shown.split(target)[0], shown)
                self.assert_untouched()

    def test_body_stalled_past_the_time_limit(self):
        self.server.routes["/a/b"] = us.Reply("HTTP/1.1 200 OK", body=b"late", stall=60)
        start = time.monotonic()
        out = self.fetch(self.base + "/a/b")
        elapsed = time.monotonic() - start
        self.assertTrue(out.endswith("(time limit exceeded or request cancelled while reading body)"), out)
        self.assertFalse(out.startswith("Get "), out)
        self.assertGreater(elapsed, 25)
        self.assertLess(elapsed, 50)
        self.assert_untouched()


class RequestLifetimeTest(update_fixture.UpdateServerTest):
    """Every request context of the client is freed, and no notice of the system reaches one
    after it was: the process stays alive past the notice that comes late to a cancelled step.
    Under Wine a cancelled step reports its closing 0.4-0.7 s after the handle is closed, later
    than the client waits, so its context is freed by that late notice while the program goes
    on; the helper keeps running for a while after the client has let go, and a notice that
    reaches a freed context stops it (the client's check)."""

    DEADLINE = 3.0  # the client's deadline in the helper: the 30 s limit's mechanism, shorter
    WAIT = 3.0      # how long the helper goes on after the client has let go

    def life(self, path):
        url = f"https://{HOST}:{self.server.port}{path}"
        status, out, err = harness.run([url, str(int(self.DEADLINE * 1000)), str(int(self.WAIT * 1000))],
                                       program=LIFE, timeout=90)
        self.assertEqual(status, 0, f"the helper stopped: {out}{err}")
        fields = {}  # the helper's "name: value" lines
        for line in out.splitlines():
            name, _, value = line.partition(": ")
            fields[name] = value
        return fields, out

    def test_every_context_is_freed_and_no_notice_reaches_a_freed_one(self):
        cases = [
            # (what, reply, the client's result, whether the client let go before the closing notice)
            ("read cancelled mid-body", us.Reply("HTTP/1.1 200 OK", body=b"m" * 90, stall_after=10, stall=60),
             "failed", True),
            ("response awaited, cancelled", us.Reply("HTTP/1.1 200 OK", body=b"late", before=60), "failed", True),
            ("whole body", us.ok(b"x" * 300000), "ok 300000 bytes", None),
        ]
        for what, reply, result, late in cases:
            with self.subTest(what):
                self.server.reset()
                self.server.routes["/life"] = reply
                start = time.monotonic()
                fields, out = self.life("/life")
                wall = time.monotonic() - start
                returned = float(fields["returned after"].split()[0])
                print(f"\n  {what} (process {wall:.2f} s):\n    " + out.strip().replace("\n", "\n    "), file=sys.stderr)
                if result == "failed":
                    self.assertFalse(fields["result"].startswith("ok"), out)
                    # The deadline ends the cancelled step on time, whatever the server does.
                    self.assertGreater(returned, self.DEADLINE - 0.5, out)
                    self.assertLess(returned, self.DEADLINE + 1.0, out)
                else:
                    self.assertEqual(fields["result"], result, out)
                if late:
                    # The late-notice path ran: the context outlived its owner...
                    self.assertEqual(fields["live at return"], "1", out)
                # ... and every context is gone once the notices have come.
                self.assertEqual(fields[f"live after {self.WAIT:.1f} s"], "0", out)
                self.assertIn("none left after", fields, out)


class TimeLimitTest(unittest.TestCase):
    """Whatever the server does, a download returns within 31 s of its start with the time-limit
    text and the target untouched. The cases run at once: each takes the whole 30 s."""

    def test_every_phase_ends_on_time(self):
        padding = [("X-Padding", "p" * 40)]
        cases = {
            "stall before headers": (us.Reply("HTTP/1.1 200 OK", body=b"late", before=90),
                                     "(time limit exceeded while awaiting headers)"),
            "headers dripped 1 byte/s": (us.Reply("HTTP/1.1 200 OK", padding, body=b"late", drip_head=1.0),
                                         "(time limit exceeded while awaiting headers)"),
            "body dripped 1 byte/s": (us.Reply("HTTP/1.1 200 OK", body=b"d" * 90, drip_body=1.0),
                                      "(time limit exceeded or request cancelled while reading body)"),
            "stall mid-body": (us.Reply("HTTP/1.1 200 OK", body=b"m" * 90, stall_after=10, stall=90),
                               "(time limit exceeded or request cancelled while reading body)"),
            # Every read ends at once, so no single wait bounds it: only the limit over the whole
            # download ends it, 30 s in, with 1.2 MB taking 37 s to arrive.
            "body flowing steadily at 32 KiB/s for 37 s": (
                us.Reply("HTTP/1.1 200 OK", body=b"s" * 1_200_000, rate=32 * 1024),
                "(time limit exceeded or request cancelled while reading body)"),
        }
        with us.UpdateServer(*cert("server")) as server, tempfile.TemporaryDirectory() as top:
            results = {}

            def fetch(index, what):
                data = os.path.join(top, str(index))
                os.makedirs(data)
                target = os.path.join(data, "allowedEntities")
                with open(target, "wb") as f:
                    f.write(OLD)
                url = f"https://{HOST}:{server.port}/case{index}"
                start = time.monotonic()
                _, out, _ = harness.run(["--stats", url, harness.winpath(data), "allowedEntities"],
                                        program=FETCH, timeout=200)
                wall = time.monotonic() - start
                with open(target, "rb") as f:
                    content = f.read()
                results[what] = (url, out.splitlines(), wall, content, sorted(os.listdir(data)))

            threads = []
            for index, (what, (reply, _)) in enumerate(cases.items()):
                server.routes[f"/case{index}"] = reply
                threads.append(threading.Thread(target=fetch, args=(index, what)))
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        for what, (_, note) in cases.items():
            url, lines, wall, content, entries = results[what]
            elapsed = float(lines[1].split()[1]) if len(lines) > 1 and lines[1].startswith("elapsed:") else wall
            print(f"\n  {what}: download {elapsed:.2f} s, process {wall:.2f} s: {lines[0] if lines else ''}",
                  file=sys.stderr)
            with self.subTest(what):
                self.assertTrue(lines and lines[0].endswith(note), lines)
                if "headers" in note:
                    self.assertTrue(lines[0].startswith(f'Get "{url}": '), lines)
                else:
                    self.assertFalse(lines[0].startswith("Get "), lines)
                self.assertLess(elapsed, 31)
                self.assertGreater(elapsed, 25)
                self.assertEqual(content, OLD)
                self.assertEqual(entries, ["allowedEntities"])


class ServerTextsInTheLog(update_fixture.DataFolderTest):
    """What the server says reaches the program's log lines only escaped: a reader that splits
    the log at line ends sees no line the server wrote."""

    def test_control_characters_in_a_reason_phrase_or_a_location_are_escaped(self):
        forged = "I: 12:34:56 Init: successfully done."
        self.server.routes["/v1/allowedEntities/"] = us.Reply(f"HTTP/1.1 503 Busy\r{forged}")
        self.server.routes["/v1/restrictedEntities/"] = us.redirect(f"http://{HOST}/x\r{forged}")
        self.server.routes["/v1/updateinfo/"] = us.Reply("HTTP/1.1 404 Gone\x1b[2J\x0b\x0c\x7f")
        err = harness.run_until(self, "Updating updateinfo: Statuscode")
        for line in err.split("\n"):
            self.assertFalse(any(ord(c) < 0x20 or ord(c) == 0x7f for c in line), repr(line))
        # Not even a reader that takes CR, VT or FF for a line end sees the server's line.
        self.assertEqual([line for line in err.splitlines() if line.startswith(forged)], [])
        shown = harness.entries(err)
        self.assertIn(f"E: Updating allowedEntities: Statuscode: 503 Busy\\x0d{forged}", shown)
        self.assertIn(f'E: Updating restrictedEntities: Get "http://{HOST}/x\\x0d{forged}": '
                      "redirect to a non-https URL refused", shown)
        self.assertIn("E: Updating updateinfo: Statuscode: 404 Gone\\x1b[2J\\x0b\\x0c\\x7f", shown)


if __name__ == "__main__":
    unittest.main()
