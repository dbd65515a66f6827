// A stand-in for a generated app: a small HTTP server of the standard library alone, for tests
// whose previews need no app framework.
#pragma once

#include <string_view>

namespace kestrin::test {

// Serves PREVIEW_GREETING, else the project id, on every GET; prints one line to each output
// stream first. With PREVIEW_CHILD set it also starts a grandchild that stays in its group.
inline constexpr std::string_view kStandInApp = R"py(import http.server, os, subprocess, sys
print("hello", flush=True)
print("starting on stderr", file=sys.stderr, flush=True)
if os.environ.get("PREVIEW_CHILD"):
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (os.environ.get("PREVIEW_GREETING") or os.environ.get("PROJECT_ID", "")).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)py";

}  // namespace kestrin::test
