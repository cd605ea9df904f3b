"""A recording SMTP server for the e-mail tests (Debian's python3-aiosmtpd).

    smtp_recorder.py --dir DIR --port-file FILE [--tls-cert PEM --tls-key KEY] [--auth USER:PASS]
                     [--refuse-rcpt ADDRESS] [--defer-rcpt ADDRESS]

Each accepted message is written to DIR/N.eml exactly as received (after the DATA dot-unstuffing)
and DIR/N.json describes its envelope: "mail_from", "rcpt_tos", "tls" (STARTTLS was used) and
"login" (the authenticated user, or null). With --tls-cert STARTTLS is offered and required.
With --auth, AUTH is required and only USER:PASS is accepted. Mail to --refuse-rcpt is refused
with 550, mail to --defer-rcpt with 450 (try later). The port (chosen by the system) is written to FILE once the server listens.
"""
import argparse
import asyncio
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult


class Recorder:
    def __init__(self, outdir, refuse, defer):
        self.outdir = outdir
        self.refuse = refuse
        self.defer = defer
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address == self.refuse:
            return "550 5.1.1 Recipient address rejected"
        if address == self.defer:
            return "450 4.2.1 Mailbox busy, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.outdir, str(self.count))
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        login = session.auth_data.login.decode() if session.authenticated and session.auth_data else None
        with open(base + ".json.tmp", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "tls": session.ssl is not None, "login": login}, f)
        os.rename(base + ".json.tmp", base + ".json")
        return "250 Message accepted for delivery"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--auth")
    p.add_argument("--refuse-rcpt")
    p.add_argument("--defer-rcpt")
    a = p.parse_args()

    tls = None
    if a.tls_cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(a.tls_cert, a.tls_key)

    def authenticate(server, session, envelope, mechanism, auth_data):
        user, _, password = a.auth.partition(":")
        ok = auth_data.login == user.encode() and auth_data.password == password.encode()
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    handler = Recorder(a.dir, a.refuse_rcpt, a.defer_rcpt)

    def factory():
        return SMTP(handler, hostname="recorder.test", tls_context=tls, require_starttls=tls is not None,
                    authenticator=authenticate if a.auth else None, auth_required=bool(a.auth),
                    auth_require_tls=False)

    loop = asyncio.new_event_loop()
    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", 0))
    port = server.sockets[0].getsockname()[1]
    with open(a.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(a.port_file + ".tmp", a.port_file)
    loop.run_forever()


if __name__ == "__main__":
    main()
