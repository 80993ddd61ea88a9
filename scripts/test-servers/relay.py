#!/usr/bin/python3
"""SMTP relay behind the test submission service.

Accepts mail for the test users only (by local part, any domain), keeps a copy of each
message and its envelope in the spool directory, and delivers it into the users' mailboxes
through Dovecot's LMTP, one LMTP transaction per recipient so that each gets its own reply.

Spool: for message N, N.eml holds the DATA exactly as received (dot-unstuffed, CRLF line
ends) and N.json the envelope; N.json is written last, so its presence means both are
complete.
"""

import argparse
import asyncio
import json
import os
import signal
import smtplib
import sys

from aiosmtpd.smtp import SMTP


class RelayHandler:
    def __init__(self, users, lmtp_port, spool):
        self.users = users
        self.lmtp_port = lmtp_port
        self.spool = spool
        names = [n for n in os.listdir(spool) if n.endswith(".json")]
        self.sequence = max((int(n[:-5]) for n in names if n[:-5].isdigit()), default=0)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = address.rsplit("@", 1)[0].lower()
        if local not in self.users:
            return "550 5.1.1 <%s>: no such user here" % address
        envelope.rcpt_tos.append(address)
        return "250 2.1.5 OK"

    async def handle_DATA(self, server, session, envelope):
        data = envelope.original_content
        self.sequence += 1
        self.keep(self.sequence, envelope, data)
        loop = asyncio.get_running_loop()
        failures = []
        for rcpt in envelope.rcpt_tos:
            error = await loop.run_in_executor(None, self.deliver, envelope, rcpt, data)
            if error:
                failures.append("%s: %s" % (rcpt, error))
        if failures:
            print("relay: message %d: delivery failed: %s" % (self.sequence, "; ".join(failures)),
                  flush=True)
            return "451 4.3.0 local delivery failed"
        print("relay: message %d delivered to %d recipient(s)" % (self.sequence, len(envelope.rcpt_tos)),
              flush=True)
        return "250 2.0.0 OK: queued as %d" % self.sequence

    def keep(self, number, envelope, data):
        base = os.path.join(self.spool, "%06d" % number)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(data)
        os.rename(base + ".eml.tmp", base + ".eml")
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
        }
        with open(base + ".json.tmp", "w") as f:
            json.dump(record, f)
        os.rename(base + ".json.tmp", base + ".json")

    def deliver(self, envelope, rcpt, data):
        options = [o for o in envelope.mail_options
                   if o.upper().startswith("BODY=") or o.upper() == "SMTPUTF8"]
        try:
            with smtplib.LMTP("127.0.0.1", self.lmtp_port, local_hostname="relay.localhost",
                              timeout=30) as lmtp:
                lmtp.sendmail(envelope.mail_from, [rcpt], data, mail_options=options)
            return None
        except (smtplib.SMTPException, OSError) as e:
            return str(e)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--lmtp-port", type=int, required=True)
    parser.add_argument("--users", required=True)
    parser.add_argument("--spool", required=True)
    parser.add_argument("--pid-file", required=True)
    args = parser.parse_args()

    users = {u.strip().lower() for u in args.users.split(",") if u.strip()}
    handler = RelayHandler(users, args.lmtp_port, args.spool)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(handler, hostname="relay.localhost", decode_data=False,
                    enable_SMTPUTF8=True, data_size_limit=256 * 1024 * 1024)

    server = loop.run_until_complete(loop.create_server(factory, "127.0.0.1", args.port))
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, loop.stop)
    with open(args.pid_file + ".tmp", "w") as f:
        f.write("%d\n" % os.getpid())
    os.rename(args.pid_file + ".tmp", args.pid_file)
    print("relay: listening on 127.0.0.1:%d, LMTP on %d" % (args.port, args.lmtp_port), flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
        try:
            os.unlink(args.pid_file)
        except OSError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
