#!/usr/bin/python3
"""An independent Signature Version 4 signer for the sync tests, on botocore.

  sigv4_peer.py sign     reads a JSON list of requests on stdin and prints the
                         Authorization header botocore computes for each.
  sigv4_peer.py proxy --upstream-port N --access-key K --secret S --region R
                         listens on a loopback ephemeral port (printed as
                         "listening <port>" on stdout), recomputes the signature of
                         every request and answers a mismatch with 403 as S3 does;
                         requests that pass go on to the S3 server on the upstream port.
"""
import argparse
import hashlib
import http.client
import http.server
import json
import re
import socket
import sys

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


def authorization(method, uri, headers, amz_date, region, access_key, secret):
    """headers: the signed headers (name -> value) exactly as sent."""
    req = AWSRequest(method=method, url="http://" + headers["host"] + uri, headers=dict(headers))
    req.context["timestamp"] = amz_date
    auth = S3SigV4Auth(Credentials(access_key, secret), "s3", region)
    canonical = auth.canonical_request(req)
    signature = auth.signature(auth.string_to_sign(req, canonical), req)
    scope = "/".join([amz_date[:8], region, "s3", "aws4_request"])
    signed = ";".join(sorted(k.lower() for k in headers))
    return "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (access_key, scope, signed, signature)


def sign_main():
    out = []
    for c in json.load(sys.stdin):
        headers = {"host": c["host"], "x-amz-content-sha256": c["payloadHash"], "x-amz-date": c["amzDate"]}
        if c.get("contentType"):
            headers["content-type"] = c["contentType"]
        out.append(authorization(c["method"], c["uri"], headers, c["amzDate"], c["region"], c["accessKey"], c["secret"]))
    json.dump(out, sys.stdout)


AUTH_RE = re.compile(r"^AWS4-HMAC-SHA256 Credential=([^/]+)/(\d{8})/([^/]+)/s3/aws4_request, "
                     r"SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$")


def error_xml(code, message):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>%s</Code><Message>%s</Message></Error>'
            % (code, message)).encode()


class Proxy(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go out in separate writes
    args = None

    def log_message(self, *a):
        pass

    def refuse(self, status, code, message):
        body = error_xml(code, message)
        self.send_response(status)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        m = AUTH_RE.match(self.headers.get("Authorization", ""))
        if not m:
            return self.refuse(403, "AccessDenied", "missing or malformed authorization")
        access_key, date, region, signed_names, signature = m.groups()
        if access_key != self.args.access_key:
            return self.refuse(403, "InvalidAccessKeyId", "unknown access key")
        if region != self.args.region:
            return self.refuse(400, "AuthorizationHeaderMalformed", "wrong region " + region)
        amz_date = self.headers.get("x-amz-date", "")
        if amz_date[:8] != date:
            return self.refuse(403, "SignatureDoesNotMatch", "date and scope differ")
        payload = self.headers.get("x-amz-content-sha256", "")
        if payload != hashlib.sha256(body).hexdigest():
            return self.refuse(400, "XAmzContentSHA256Mismatch", "payload hash differs")
        names = signed_names.split(";")
        if not {"host", "x-amz-content-sha256", "x-amz-date"} <= set(names):
            return self.refuse(403, "AccessDenied", "required headers not signed")
        signed = {}
        for n in names:
            if self.headers.get(n) is None:
                return self.refuse(403, "AccessDenied", "signed header missing: " + n)
            signed[n] = self.headers.get(n)
        want = authorization(self.command, self.path, signed, amz_date, region, access_key, self.args.secret)
        if want != self.headers["Authorization"]:
            return self.refuse(403, "SignatureDoesNotMatch",
                               "The request signature we calculated does not match the signature you provided.")
        conn = http.client.HTTPConnection("127.0.0.1", self.args.upstream_port, timeout=30)
        fwd = {k: v for k, v in self.headers.items() if k.lower() not in ("connection", "content-length")}
        fwd["Content-Length"] = str(len(body))
        conn.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
        for k, v in fwd.items():
            conn.putheader(k, v)
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        self.send_response(resp.status, resp.reason)
        for k, v in resp.getheaders():
            if k.lower() not in ("connection", "transfer-encoding", "content-length", "date", "server"):
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)
        conn.close()

    do_GET = do_PUT = do_DELETE = do_HEAD = do_POST = handle_any


class DualStackServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET6

    def server_bind(self):
        # Loopback over both families, so that the tests reach it as 127.0.0.1, localhost and [::1].
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def proxy_main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--upstream-port", type=int, required=True)
    p.add_argument("--access-key", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--region", required=True)
    Proxy.args = p.parse_args(argv)
    try:
        server = DualStackServer(("::", 0), Proxy)
    except OSError:
        http.server.ThreadingHTTPServer.daemon_threads = True
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Proxy)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "sign":
        sign_main()
    elif len(sys.argv) > 1 and sys.argv[1] == "proxy":
        proxy_main(sys.argv[2:])
    else:
        sys.exit(__doc__)
