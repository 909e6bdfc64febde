#!/usr/bin/env python3
"""A stand-in for `quorlant serve` in the desktop shell's Xvfb test.

Prints start-up progress and the readiness line the way the real backend
does, serves the version endpoint and a small page on a free loopback port
(so not the 3815 asked for), and records in $FAKE_BACKEND_LOG its arguments,
one variable of its environment, every request, and SIGTERM when it gets it.
Answers --version as the real program does.
"""
import http.server
import json
import os
import signal
import sys
import time

# The shell's command-line install asks the program it copies for its version.
if sys.argv[1:] == ["--version"]:
    print("quorlant v0.0.0-fake (commit fake, built 2026-01-01T00:00:00Z)")
    sys.exit(0)

LOG = os.environ["FAKE_BACKEND_LOG"]
DELAY = float(os.environ.get("FAKE_BACKEND_DELAY", "1"))


def log(line):
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(line + "\n")


def on_term(signum, frame):
    log("SIGTERM")
    os._exit(0)


signal.signal(signal.SIGTERM, on_term)
log("args " + " ".join(sys.argv[1:]))
log("env FAKE_FROM_DESKTOP_ENV=" + os.environ.get("FAKE_FROM_DESKTOP_ENV", "<unset>"))

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Fake backend</title>
<style>body{font:20px sans-serif;margin:40px;background:#fff8e6}h1{color:#7a4b00}
#out{position:absolute;left:0;top:200px;width:100%;height:300px;display:flex;align-items:center;
justify-content:center;background:#ffe0a3;color:#7a4b00;text-decoration:none}
</style></head><body><h1>Fake backend web UI</h1><p id="where"></p>
<a id="out" href="https://example.invalid/new-window" target="_blank" rel="noopener noreferrer">
A link that opens a new window</a>
<script>document.getElementById('where').textContent =
'Loaded ' + location.href + (new URLSearchParams(location.search).has('desktop') ? ' in desktop mode' : '');
// The application menu's About item reaches the page as this event.
window.addEventListener('show-about', function () { fetch('/show-about'); });
// Addresses the window must not load: one it refuses, one it hands to the browser.
setTimeout(function () {
  location.href = 'ftp://example.invalid/file.txt';
  setTimeout(function () { location.href = 'https://example.invalid/docs?from=desktop'; }, 300);

}, 300);
</script></body></html>"""


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log("GET " + self.path)
        if self.path.startswith("/api/v1/version"):
            body = json.dumps({"version": "v0.0.0-fake", "commit": "fake", "build_date": "2026-01-01",
                               "read_only": False}).encode()
            kind = "application/json"
        else:
            body = PAGE.encode()
            kind = "text/html; charset=utf-8"
        self.send_response(200)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
port = server.server_address[1]

print("Syncing sessions: 0/42", flush=True)
time.sleep(DELAY)
sys.stdout.write("\rSyncing sessions: 21/42\rSyncing sessions: 42/42\n")
sys.stdout.flush()
time.sleep(DELAY / 2)
print("Watching 2 directories for changes", flush=True)
time.sleep(DELAY / 2)
print(f"quorlant v0.0.0-fake listening at http://127.0.0.1:{port} (started in 1.234s)", flush=True)
server.serve_forever()
