"""The served report's signature, checked by an independent verifier, and the key's life on disk."""
import base64
import json
import os
import stat

import pytest
from conftest import FACTS, verify
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

KEY_NAME = "com.corvane.compliance.agent.device-key.signingKey.pem"
NO_KEY = "Failed to retrieve or create private key."


def key_path(home):
    return home / "data" / "corvane" / KEY_NAME


def signed_payload(report):
    """The signed bytes, rebuilt from the served document the way any portal would."""
    data = {k: v for k, v in report.items() if k not in ("signature", "public_key")}
    return json.dumps(data, sort_keys=True, separators=(",", ":"), ensure_ascii=False).replace("/", "\\/").encode()


def verify(report):
    point = base64.b64decode(report["public_key"], validate=True)
    key = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point)
    key.verify(base64.b64decode(report["signature"], validate=True), signed_payload(report), ec.ECDSA(hashes.SHA256()))


def test_served_report_verifies_independently(start_agent, home):
    agent = start_agent()
    first, second = agent.get_report(), agent.get_report()
    for report in (first, second):
        assert len(report["public_key"]) == 88 and report["public_key"].startswith("B")
        verify(report)
    assert first["public_key"] == second["public_key"]

    tampered = dict(first, vpn_active=not first["vpn_active"])
    with pytest.raises(InvalidSignature):
        verify(tampered)

    assert stat.S_IMODE(os.stat(key_path(home).parent).st_mode) == 0o700
    assert stat.S_IMODE(os.stat(key_path(home)).st_mode) == 0o600
    assert os.listdir(key_path(home).parent) == [KEY_NAME]
    assert key_path(home).read_text().startswith("-----BEGIN PRIVATE KEY-----\n")
    assert not [line for line in agent.lines if line.startswith(("Key ", "Signing error", NO_KEY))]


def test_key_survives_restarts_and_is_new_once_removed(start_agent, home):
    agent = start_agent()
    first = agent.get_report()["public_key"]
    agent.stop()

    agent = start_agent()
    assert agent.get_report()["public_key"] == first
    agent.stop()

    key_path(home).unlink()
    agent = start_agent()
    report = agent.get_report()
    assert report["public_key"] != first
    verify(report)


def test_damaged_key_is_kept_and_the_report_goes_unsigned(start_agent, home):
    key_path(home).parent.mkdir(mode=0o700, parents=True)
    damaged = b"-----BEGIN PRIVATE KEY-----\nnot base64 at all\n"
    key_path(home).write_bytes(damaged)

    agent = start_agent()
    report = agent.get_report()
    assert set(report) == {"connected_network", "device_id", "nearby_networks", "timestamp", "vpn_active"}
    lookup = agent.wait_for_line(NO_KEY) - 1
    assert agent.lines[lookup].startswith(f"Key lookup error: {key_path(home)}: error:")
    assert key_path(home).read_bytes() == damaged


def test_a_challenge_is_signed_with_the_origin_that_asked(agent):
    nonce = "Q2hhbGxlbmdlQnl0ZXM_-0123456789"
    report = agent.get_report(origin="https://portal.example", target=f"/check?x=1&nonce={nonce}")
    verify(report)
    assert (report["nonce"], report["origin"]) == (nonce, "https://portal.example")
    assert set(agent.get_report()) == FACTS | {"signature", "public_key"}
