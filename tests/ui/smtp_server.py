#!/usr/bin/python3
"""A local SMTP server for the e-mail tests: STARTTLS required before the
login, one user and password, every accepted message written to a folder.

Usage: smtp_server.py CERT KEY USER PASSWORD OUTDIR
Prints the port it listens on (127.0.0.1), then serves until stdin closes.
Each message goes to OUTDIR/N.eml, and its envelope to OUTDIR/N.env as
"MAIL FROM" on the first line and one recipient a line after it.
"""
import os
import socket
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

cert, key, user, password, outdir = sys.argv[1:6]


class Keeper:
    def __init__(self):
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(outdir, str(self.count))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 Message accepted"


def authenticate(server, session, envelope, mechanism, auth_data):
    ok = isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user and \
        auth_data.password.decode() == password
    return AuthResult(success=ok, handled=False)


context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
context.load_cert_chain(cert, key)
# A free port: the controller checks its own start by connecting to the port it was given.
with socket.socket() as probe:
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
controller = Controller(Keeper(), hostname="127.0.0.1", port=port, tls_context=context, require_starttls=True,
                        auth_require_tls=True, authenticator=authenticate, auth_exclude_mechanism=["CRAM-MD5"])
controller.start()
print(port, flush=True)
sys.stdin.read()
controller.stop()
