"""A real SMTP server (aiosmtpd) on a free loopback port, for the mail tests.

Prints "port N" once it listens, then serves until it is terminated. Every
message it accepts is written to --dir as NNNN.eml (the bytes as received)
and NNNN.json: the envelope and what Python's email package reads from the
message. Every login attempt adds a line "<login> ok|refused" to auth.log.

--mode plain|starttls|tls   how connections are secured (--cert/--key for TLS)
--user/--password           accepted login; with --user, AUTH is required
--hang COMMAND              stop answering when the client sends COMMAND
--drop-quit                 close the connection instead of answering QUIT
"""

import argparse
import asyncio
import email
import email.policy
import json
import logging
import os
import signal
import ssl
import sys
import warnings
from email.header import decode_header, make_header

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def display_name(raw, sender):
    """The sender's name by the RFC 2047 decoder: the address parser of
    policy.default puts a blank between adjacent encoded words of a name."""
    header = email.message_from_bytes(raw, policy=email.policy.compat32)["from"] or ""
    if "=?" not in header:
        return sender.display_name
    decoded = str(make_header(decode_header(header)))
    tail = " <%s>" % sender.addr_spec
    return decoded[:-len(tail)] if decoded.endswith(tail) else decoded


def summary(envelope):
    raw = envelope.original_content
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    sender = msg["from"].addresses if msg["from"] else ()
    parts = []
    for part in (msg.iter_parts() if msg.is_multipart() else [msg]):
        parts.append({
            "type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "encoding": part["content-transfer-encoding"],
            "body": part.get_content(),
        })
    return {
        "mailFrom": envelope.mail_from,
        "mailOptions": envelope.mail_options,
        "rcptTos": envelope.rcpt_tos,
        "subject": str(msg["subject"]),
        "fromName": display_name(raw, sender[0]) if sender else "",
        "fromAddress": sender[0].addr_spec if sender else "",
        "to": [a.addr_spec for a in msg["to"].addresses] if msg["to"] else [],
        "date": str(msg["date"].datetime.isoformat()) if msg["date"] else "",
        "headers": sorted(set(k.lower() for k in msg.keys())),
        "type": msg.get_content_type(),
        "defects": [type(d).__name__ for d in msg.defects],
        "parts": parts,
    }


class Keeper:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, "%04d" % self.count)
        with open(base + ".eml", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".tmp", "w", encoding="utf-8") as f:
            json.dump(summary(envelope), f, ensure_ascii=False)
        os.rename(base + ".tmp", base + ".json")
        return "250 Message accepted for delivery"


def make_server_class(args):
    class Peer(SMTP):
        async def smtp_QUIT(self, arg):
            if args.drop_quit:
                self.transport.abort()
                self._handler_coroutine.cancel()
                return
            await super().smtp_QUIT(arg)

    if args.hang:
        async def hang(self, arg):
            await asyncio.sleep(3600)
        setattr(Peer, "smtp_" + args.hang.upper(), hang)
    return Peer


def authenticator(args):
    def check(server, session, envelope, mechanism, data):
        ok = False
        login = ""
        if isinstance(data, LoginPassword):
            login = data.login.decode("utf-8", "replace")
            ok = login == args.user and data.password.decode("utf-8", "replace") == args.password
        with open(os.path.join(args.dir, "auth.log"), "a", encoding="utf-8") as f:
            f.write("%s %s\n" % (login, "ok" if ok else "refused"))
        return AuthResult(success=ok, handled=False)
    return check


async def main():
    p = argparse.ArgumentParser()
    p.add_argument("--dir", required=True)
    p.add_argument("--mode", default="plain", choices=["plain", "starttls", "tls"])
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password", default="")
    p.add_argument("--hang")
    p.add_argument("--drop-quit", action="store_true")
    args = p.parse_args()
    # A test peer: refused handshakes and logins are expected, not news.
    warnings.simplefilter("ignore")
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    tls = None
    if args.mode != "plain":
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    keeper = Keeper(args.dir)
    server_class = make_server_class(args)
    options = {"enable_SMTPUTF8": True, "hostname": "peer.test"}
    if args.user:
        options.update(authenticator=authenticator(args), auth_required=True,
                       auth_require_tls=args.mode == "starttls")
    if args.mode == "starttls":
        options["tls_context"] = tls

    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: server_class(keeper, **options), "127.0.0.1", 0,
                                      ssl=tls if args.mode == "tls" else None)
    print("port", server.sockets[0].getsockname()[1], flush=True)
    stop = loop.create_future()
    loop.add_signal_handler(signal.SIGTERM, stop.set_result, None)
    await stop
    server.close()


if __name__ == "__main__":
    asyncio.run(main())
    sys.exit(0)
