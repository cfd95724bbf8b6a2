"""A mail server for the e-mail gateway's tests, on aiosmtpd.

Listens on 127.0.0.1 (port 0 takes a free one) and writes the port it took into --port-file.
Every accepted mail becomes three files in --folder, the .env file written last:
  N.eml  the message as received
  N.txt  its decoded plain-text body (UTF-8)
  N.env  lines "MAIL:<sender>", "RCPT:<recipient>" (each), "TLS:<0|1>", "AUTH:<login or empty>",
         "SUBJECT:<decoded subject>", "HEADER:<name>" (each header field, in order)
--refuse answers every RCPT with 550; --auth USER:PASS asks for that login;
--tls offers STARTTLS with a throw-away certificate and requires it.
"""
import argparse
import asyncio
import email
import email.policy
import os
import signal
import ssl
import subprocess

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Sink:
    def __init__(self, folder, refuse):
        self.folder = folder
        self.refuse = refuse
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.refuse:
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        raw = envelope.original_content or envelope.content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        with open(base + ".eml", "wb") as f:
            f.write(raw)
        body = message.get_body(preferencelist=("plain",))
        with open(base + ".txt", "w", encoding="utf-8", newline="") as f:
            text = body.get_content() if body is not None else ""
            f.write(text.replace("\r\n", "\n"))
        login = ""
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode("utf-8", "replace")
        lines = ["MAIL:" + envelope.mail_from]
        lines += ["RCPT:" + r for r in envelope.rcpt_tos]
        lines.append("TLS:" + ("1" if session.ssl is not None else "0"))
        lines.append("AUTH:" + login)
        lines.append("SUBJECT:" + str(message.get("subject", "")))
        lines += ["HEADER:" + name for name in message.keys()]
        with open(base + ".part", "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".part", base + ".env")
        return "250 Message accepted for delivery"


def make_tls(folder):
    cert = os.path.join(folder, "cert.pem")
    key = os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=localhost"], check=True, capture_output=True)
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(cert, key)
    return context


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--folder", required=True)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--auth", default="")
    parser.add_argument("--tls", action="store_true")
    args = parser.parse_args()

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    handler = Sink(args.folder, args.refuse)
    tls = make_tls(args.folder) if args.tls else None
    authenticator = None
    if args.auth:
        user, _, password = args.auth.partition(":")

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login == user.encode()
                  and auth_data.password == password.encode())
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    def factory():
        return SMTP(handler, tls_context=tls, require_starttls=tls is not None, authenticator=authenticator,
                    auth_required=authenticator is not None, auth_require_tls=tls is not None, loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=args.port))
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".part", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".part", args.port_file)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
