"""HealthCheck through Python's grpcio against kestrind run as a child process.

The messages go as raw protobuf bytes, so the client needs no generated code: Empty is no bytes,
and HealthCheckResponse{status: "OK"} is field 1 as a two-byte string.
"""

import os
import re
import signal
import subprocess
import time

import grpc
import pytest

HEALTH_CHECK = "/kestrin.EnvManager/HealthCheck"
OK_RESPONSE = b"\x0a\x02OK"


@pytest.fixture(scope="module")
def backend(tmp_path_factory):
    scratch = tmp_path_factory.mktemp("kestrind")
    app = scratch / "app data"
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(scratch),
        "E2E_KEYRING_PATH": str(scratch / "keyring.json"),
    }
    out = scratch / "stdout.txt"
    with open(out, "wb") as stdout:
        child = subprocess.Popen(
            [os.environ["KESTRIND"], "--app-data", str(app), "--http-port", "0",
             "--grpc-port", "0"],
            stdout=stdout, stderr=subprocess.DEVNULL, env=env,
        )
    try:
        port = None
        deadline = time.monotonic() + 60
        while port is None and time.monotonic() < deadline and child.poll() is None:
            found = re.search(r"^grpc listening on 127\.0\.0\.1:(\d+)$", out.read_text(), re.M)
            if found:
                port = int(found.group(1))
            else:
                time.sleep(0.02)
        assert port, f"kestrind announced no gRPC port: {out.read_text()!r}"
        yield port, (app / ".grpc-token").read_text()
    finally:
        child.send_signal(signal.SIGTERM)
        child.wait(timeout=30)


def health_check(port, metadata):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as channel:
        call = channel.unary_unary(
            HEALTH_CHECK, request_serializer=None, response_deserializer=None
        )
        return call(b"", metadata=metadata, timeout=10)


def test_health_check_answers_ok_to_a_holder_of_the_token(backend):
    port, token = backend
    assert health_check(port, [("authorization", f"Bearer {token}")]) == OK_RESPONSE


@pytest.mark.parametrize(
    "metadata",
    [[], [("authorization", "Bearer " + "0" * 64)], [("authorization", "Basic abc")]],
    ids=["no token", "wrong token", "other scheme"],
)
def test_calls_without_the_token_are_refused(backend, metadata):
    port, _ = backend
    with pytest.raises(grpc.RpcError) as refused:
        health_check(port, metadata)
    assert refused.value.code() == grpc.StatusCode.UNAUTHENTICATED
    assert refused.value.details() == "missing or invalid call token"
