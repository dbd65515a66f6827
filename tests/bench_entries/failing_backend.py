#!/usr/bin/env python3
"""A stand-in for kestrind in the HTTP benchmark scripts: it takes kestrind's options, prints the
line kestrind prints once it listens, and answers every GET with 200 and a small JSON body,
except as its environment says:
  FAIL_PATH, FAIL_AFTER   requests to FAIL_PATH after the first FAIL_AFTER are answered 500;
  EXIT_AFTER              the process ends after that many requests in all.
"""
import http.server
import os
import sys
import threading

FAIL_PATH = os.environ.get("FAIL_PATH")
FAIL_AFTER = int(os.environ.get("FAIL_AFTER", "0"))
EXIT_AFTER = int(os.environ.get("EXIT_AFTER", "0"))
lock = threading.Lock()
counts = {"all": 0, "failing": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with lock:
            counts["all"] += 1
            seen = counts["all"]
            fail = False
            if FAIL_PATH and self.path == FAIL_PATH:
                counts["failing"] += 1
                fail = counts["failing"] > FAIL_AFTER
        body = b'{"error":"failed"}' if fail else b'{"status":"ok"}'
        self.send_response(500 if fail else 200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if EXIT_AFTER and seen >= EXIT_AFTER:
            os._exit(0)

    def log_message(self, *args):
        pass


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(f"listening on http://127.0.0.1:{server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
