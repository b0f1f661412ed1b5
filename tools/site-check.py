#!/usr/bin/env python3
"""Checks a built pkgdown site in headless Chromium.

    python3 tools/site-check.py SITE_DIR SHOT_DIR

Serves SITE_DIR on a local port, opens the home page, the reference index
and the guide in headless Chromium (driven over the DevTools protocol on a
pipe), saves a screenshot of each to SHOT_DIR, and fails when a page logs
a console error, throws, or fails to load a resource. Every internal link
of every page of the site (href and src, with #fragments) must point to a
file and an id that exist.
"""
import base64
import functools
import html.parser
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time
import urllib.parse

PAGES = ["index.html", "reference/index.html", "articles/formats.html",
         "reference/dk_annotate.html", "reference/dk_hexdump.html"]

# Text in code output must stay readable where the output carries colours
# of its own (a console's ANSI colours become inline styles): every span of
# a <pre> with a background has at least the 4.5:1 contrast of WCAG AA
# between its text and that background, as the browser computes them.
CONTRAST_JS = r"""
(() => {
  const lum = c => {
    const v = c.match(/[\d.]+/g).slice(0, 3).map(Number).map(x => {
      x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); });
    return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2];
  };
  const bad = new Set();
  for (const el of document.querySelectorAll('pre span[style*="background"]')) {
    const s = getComputedStyle(el);
    const a = lum(s.color), b = lum(s.backgroundColor);
    const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
    if (ratio < 4.5) bad.add(`${s.color} on ${s.backgroundColor} (${ratio.toFixed(1)}:1)`);
  }
  return [...bad];
})()
"""


# ---- links -----------------------------------------------------------------

class Collect(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.ids = [], set()

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        for key in ("id", "name"):
            if a.get(key) and (key == "id" or tag == "a"):
                self.ids.add(a[key])
        for key in ("href", "src"):
            if a.get(key) and not (tag == "link" and a.get("rel") in ("preconnect", "dns-prefetch")):
                self.links.append(a[key])


def parse(path, cache={}):
    if path not in cache:
        p = Collect()
        with open(path, encoding="utf-8", errors="replace") as f:
            p.feed(f.read())
        cache[path] = p
    return cache[path]


def broken_links(site):
    bad = []
    for root, _, files in os.walk(site):
        for name in files:
            if not name.endswith(".html"):
                continue
            page = os.path.join(root, name)
            for link in parse(page).links:
                u = urllib.parse.urlsplit(link)
                if u.scheme or u.netloc or link.startswith(("mailto:", "javascript:", "data:")):
                    continue
                target = page if not u.path else os.path.normpath(
                    os.path.join(os.path.dirname(page), urllib.parse.unquote(u.path)))
                if os.path.isdir(target):
                    target = os.path.join(target, "index.html")
                if not os.path.exists(target):
                    bad.append(f"{os.path.relpath(page, site)}: {link} (no such file)")
                elif u.fragment and target.endswith(".html") and \
                        urllib.parse.unquote(u.fragment) not in parse(target).ids:
                    bad.append(f"{os.path.relpath(page, site)}: {link} (no such anchor)")
    return bad


# ---- the browser -----------------------------------------------------------

class Browser:
    """Chromium with --remote-debugging-pipe: JSON messages ending in NUL
    on fd 3 (to the browser) and fd 4 (from it)."""

    def __init__(self, exe):
        to_r, self.to_w = os.pipe()
        self.from_r, from_w = os.pipe()

        # Moved above 4 first, so that neither end is overwritten by the
        # other's dup2 onto 3 or 4.
        hi_r, hi_w = os.dup(to_r), os.dup(from_w)
        while min(hi_r, hi_w) <= 4:
            hi_r, hi_w = os.dup(hi_r), os.dup(hi_w)

        def fds():
            os.dup2(hi_r, 3)
            os.dup2(hi_w, 4)

        self.log = open(os.path.join(os.environ.get("TMPDIR", "/tmp"), "site-check-chromium.log"), "w")
        self.proc = subprocess.Popen(
            [exe, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
             "--no-first-run", "--remote-debugging-pipe", "about:blank"],
            pass_fds=(3, 4, hi_r, hi_w), preexec_fn=fds,
            stdout=self.log, stderr=self.log)
        for fd in (hi_r, hi_w):
            os.close(fd)
        os.close(to_r)
        os.close(from_w)
        self.buf = b""
        self.next_id = 0
        self.events = []

    def _read(self, timeout):
        end = time.time() + timeout
        import select
        while b"\0" not in self.buf:
            left = end - time.time()
            if left <= 0:
                return None
            r, _, _ = select.select([self.from_r], [], [], left)
            if r:
                chunk = os.read(self.from_r, 1 << 20)
                if not chunk:
                    raise RuntimeError("Chromium closed the DevTools pipe")
                self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, params=None, session=None, timeout=30):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.to_w, json.dumps(msg).encode() + b"\0")
        end = time.time() + timeout
        while time.time() < end:
            m = self._read(end - time.time())
            if m is None:
                break
            if m.get("id") == self.next_id:
                if "error" in m:
                    raise RuntimeError(f"{method}: {m['error']}")
                return m.get("result", {})
            self.events.append(m)
        raise RuntimeError(f"{method}: no answer from Chromium")

    def wait(self, method, timeout):
        end = time.time() + timeout
        while time.time() < end:
            for i, m in enumerate(self.events):
                if m.get("method") == method:
                    return self.events.pop(i)
            m = self._read(end - time.time())
            if m is not None:
                self.events.append(m)
        return None

    def drain(self, seconds):
        end = time.time() + seconds
        while time.time() < end:
            m = self._read(end - time.time())
            if m is not None:
                self.events.append(m)

    def close(self):
        try:
            self.call("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def problems(events):
    out = []
    for m in events:
        p = m.get("params", {})
        meth = m.get("method")
        if meth == "Runtime.consoleAPICalled" and p.get("type") in ("error", "assert"):
            out.append("console error: " + " ".join(str(a.get("value", a.get("description", "")))
                                                     for a in p.get("args", [])))
        elif meth == "Runtime.exceptionThrown":
            d = p.get("exceptionDetails", {})
            out.append("exception: " + d.get("exception", {}).get("description", d.get("text", "")))
        elif meth == "Log.entryAdded" and p.get("entry", {}).get("level") == "error":
            e = p["entry"]
            out.append(f"console error: {e.get('text')} {e.get('url', '')}".strip())
        elif meth == "Network.loadingFailed" and not p.get("canceled"):
            out.append(f"failed to load: {p.get('errorText')} (request {p.get('requestId')})")
        elif meth == "Network.responseReceived" and p.get("response", {}).get("status", 200) >= 400:
            r = p["response"]
            out.append(f"HTTP {r['status']}: {r['url']}")
    return out


def main():
    site, shots = sys.argv[1], sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    failures = broken_links(site)
    for f in failures:
        print("broken link:", f)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=site)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"

    exe = shutil.which("chromium") or shutil.which("chromium-browser")
    browser = Browser(exe)
    try:
        for page in PAGES:
            if not os.path.exists(os.path.join(site, page)):
                failures.append(f"{page}: missing")
                print(f"{page}: missing from the site")
                continue
            target = browser.call("Target.createTarget", {"url": "about:blank"})["targetId"]
            session = browser.call("Target.attachToTarget",
                                   {"targetId": target, "flatten": True})["sessionId"]
            for domain in ("Page", "Runtime", "Log", "Network"):
                browser.call(domain + ".enable", session=session)
            browser.call("Emulation.setDeviceMetricsOverride",
                         {"width": 1280, "height": 1000, "deviceScaleFactor": 1, "mobile": False},
                         session=session)
            browser.events.clear()
            browser.call("Page.navigate", {"url": base + page}, session=session)
            if browser.wait("Page.loadEventFired", 30) is None:
                failures.append(f"{page}: did not finish loading")
            browser.drain(1.5)  # scripts that run after load (search, highlighting)
            shot = browser.call("Page.captureScreenshot", {"format": "png"}, session=session)
            png = os.path.join(shots, page.replace("/", "_").replace(".html", ".png"))
            with open(png, "wb") as f:
                f.write(base64.b64decode(shot["data"]))
            found = problems(browser.events)
            res = browser.call("Runtime.evaluate", {"expression": CONTRAST_JS, "returnByValue": True},
                               session=session)
            found += ["unreadable coloured output: " + c
                      for c in res.get("result", {}).get("value", [])]
            for p in found:
                print(f"{page}: {p}")
            failures += found
            print(f"{page}: loaded, {len(found)} problems; screenshot {png}")
            browser.call("Target.closeTarget", {"targetId": target})
    finally:
        browser.close()
        server.shutdown()
    if failures:
        # Say how many come from assets the site's template loads from other
        # hosts (a CDN), which a machine without a route to them cannot load.
        remote = [f for f in failures if "ERR_NAME_NOT_RESOLVED" in f or
                  ("http" in f and "127.0.0.1" not in f and "file://" not in f)]
        print(f"site check failed: {len(failures)} problems, {len(remote)} of them "
              "resources on other hosts that could not be loaded")
        sys.exit(1)
    print("site check passed")


if __name__ == "__main__":
    main()
