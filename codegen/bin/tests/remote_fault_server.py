"""A misbehaving kernel store for the remote cache tests: serves one stored object on 127.0.0.1
with the fault that --mode names, logs every request line, and writes its port to --port-file once
it listens. Standard library only.

Modes: get500 (GET answers 500), put500 (GET 404, PUT 500), short (the body ends one byte before
its announced length), truncated (a consistent answer one byte short), flip (one bit flipped),
any-key (the object whatever is asked), huge (1 GiB announced), silent (accepts and never
answers), slow (one byte a second), garbage (bytes that are no entry). A PUT is read and answered
201 in every mode but put500."""

import argparse
import http.server
import os
import socketserver
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", required=True)
    parser.add_argument("--object", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    with open(args.object, "rb") as f:
        stored = f.read()
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def note(self):
            with log_lock, open(args.log, "a") as f:
                f.write(f"{self.command} {self.path}\n")

        def answer(self, status, body, length=None):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body) if length is None else length))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def do_PUT(self):
            self.note()
            self.rfile.read(int(self.headers.get("Content-Length", "0")))
            self.answer(500 if args.mode == "put500" else 201, b"")

        def do_GET(self):
            self.note()
            mode = args.mode
            if mode == "get500":
                self.answer(500, b"internal error\n")
            elif mode == "put500":
                self.answer(404, b"")
            elif mode == "short":
                self.answer(200, stored[:-1], length=len(stored))
                self.close_connection = True
            elif mode == "truncated":
                self.answer(200, stored[:-1])
            elif mode == "flip":
                flipped = bytearray(stored)
                flipped[len(flipped) // 2] ^= 0x10
                self.answer(200, bytes(flipped))
            elif mode == "any-key":
                self.answer(200, stored)
            elif mode == "garbage":
                self.answer(200, os.urandom(len(stored)))
            elif mode == "huge":
                self.send_response(200)
                self.send_header("Content-Length", str(1 << 30))
                self.end_headers()
                self.stream(b"\0" * 65536, 0)
            elif mode == "silent":
                time.sleep(600)
            elif mode == "slow":
                self.send_response(200)
                self.send_header("Content-Length", str(len(stored)))
                self.end_headers()
                self.stream(stored[:1], 1)
            else:
                self.answer(400, b"unknown mode\n")

        def stream(self, chunk, pause):
            try:
                for _ in range(600):
                    self.wfile.write(chunk)
                    self.wfile.flush()
                    time.sleep(pause)
            except OSError:
                pass
            self.close_connection = True

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True

    server = Server(("127.0.0.1", 0), Handler)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
