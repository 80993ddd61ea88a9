#!/usr/bin/env python3
"""Reads outgoing messages as another mail program would: each CASE_DIR/N.eml is parsed by
Python's email package (policy=email.policy.default) and compared with CASE_DIR/N.json, what
the user gave: subject, sender and recipients (display name and address), date, body text.
Headers must parse without defects. Prints one line per difference and exits 1 if there is any.

usage: check_outgoing.py CASE_DIR
"""
import email
import email.policy
import json
import pathlib
import sys


def norm_lines(text):
    return text.replace("\r\n", "\n")


def addresses(header):
    if header is None:
        return []
    return [[a.display_name, a.addr_spec] for a in header.addresses]


def same_people(got, want):
    """Exact, or different only in the whitespace Python adds inside a display name.

    Python 3.11's address parser keeps the folding whitespace between two adjacent encoded words
    of a display name, which RFC 2047 6.2 says a reader ignores (Python does not read back its
    own folded names either). A long name must be split into several words, so that whitespace
    is accepted here; the test of our own reader checks those names character for character.
    """
    if got == want:
        return True, False
    if len(got) != len(want):
        return False, False
    for (gname, gaddr), (wname, waddr) in zip(got, want):
        if gaddr != waddr or gname.replace(" ", "") != wname.replace(" ", ""):
            return False, False
    return True, True


def check(eml, given):
    problems = []
    raw = eml.read_bytes()
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    for name in ("Subject", "From", "To", "Cc", "Date", "Message-ID", "Content-Type"):
        header = msg[name]
        if header is not None and getattr(header, "defects", None):
            problems.append("%s has defects %r: %r" % (name, header.defects, str(header)))
    if msg.defects:
        problems.append("message defects %r" % (msg.defects,))
    subject = str(msg["Subject"] or "")
    if subject != given["subject"]:
        problems.append("subject %r != %r" % (subject, given["subject"]))
    for field in ("from", "to", "cc"):
        got = addresses(msg[field])
        same, lenient = same_people(got, given[field])
        if not same:
            problems.append("%s %r != %r" % (field, got, given[field]))
        elif lenient:
            print("%s: %s: Python split a long display name at an encoded-word boundary" %
                  (eml.name, field))
    if msg["Bcc"] is not None:
        problems.append("a Bcc header was written")
    date = msg["Date"]
    if date is None or date.datetime is None:
        problems.append("no parsable Date")
    elif abs(date.datetime.timestamp() - given["time"]) > 120:
        problems.append("date %s is not the time of sending" % date)
    if msg.get_content_type() != "text/plain":
        problems.append("content type %s" % msg.get_content_type())
    body = msg.get_content()
    if norm_lines(body) != norm_lines(given["body"]):
        problems.append("body differs: %r != %r" % (body[:200], given["body"][:200]))
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    failures = 0
    cases = sorted(pathlib.Path(sys.argv[1]).glob("*.eml"))
    for eml in cases:
        given = json.loads(eml.with_suffix(".json").read_text(encoding="utf-8"))
        try:
            problems = check(eml, given)
        except Exception as e:  # a message Python cannot read at all is a difference too
            problems = ["python raised %r" % (e,)]
        for p in problems:
            failures += 1
            print("%s (%s): %s" % (eml.name, given.get("label", ""), p))
    print("checked %d messages, %d differences" % (len(cases), failures))
    return 1 if failures or not cases else 0


if __name__ == "__main__":
    sys.exit(main())
