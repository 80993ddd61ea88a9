#!/usr/bin/env python3
"""Parses every message of a corpus with `quilmmail parse --json` and with Python's email
package, and compares what a reader sees: From, Subject, To, Cc, Date, the body text and the
attachments with their types and file names.

Differences our parser has on purpose are listed in EXPECTED, each with its reason; any other
difference fails.

usage: compare_with_python_email.py QUILMMAIL CORPUS_DIR
"""
import email
import email.policy
import email.utils
import json
import pathlib
import subprocess
import sys

# (file name, field) -> why our result differs from Python's.
EXPECTED = {
    ("nested_alternative.eml", "attachments"):
        "the name parameter of Content-Type wins over the Content-Disposition filename, as stored "
        "messages and their decoded file names have always used it",
    ("unterminated.eml", "attachments"):
        "a part cut off by the end of the text never ended; keeping it would store a truncated "
        "file as if it were whole",
}


def norm_text(text):
    if text is None:
        return ""
    text = text.replace("\r\n", "\n").replace("\r", "\n")
    return "\n".join(line.rstrip() for line in text.strip("\n").split("\n"))


def norm_header(text):
    return " ".join((text or "").split())


def addresses(values):
    found = set()
    for value in values:
        for _, addr in email.utils.getaddresses([value]):
            if addr:
                found.add(addr.lower())
    return sorted(found)


def python_view(raw):
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    view = {
        "from": norm_header(str(msg["From"] or "")),
        "subject": norm_header(str(msg["Subject"] or "")),
        "to": addresses([str(v) for v in msg.get_all("To", [])]),
        "cc": addresses([str(v) for v in msg.get_all("Cc", [])]),
    }
    try:
        date = msg["Date"].datetime if msg["Date"] is not None else None
        view["date"] = date.astimezone(email.utils.datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ") if date else None
    except (AttributeError, TypeError, ValueError):
        view["date"] = None
    body = msg.get_body(preferencelist=("plain",))
    try:
        view["body"] = norm_text(body.get_content()) if body is not None else ""
    except (LookupError, ValueError):
        view["body"] = ""
    attachments = []
    for part in msg.walk():
        name = part.get_filename()
        if name:
            attachments.append([part.get_content_type(), name])
    view["attachments"] = sorted(attachments)
    return view


def our_view(quilmmail, path):
    run = subprocess.run([quilmmail, "parse", "--json", str(path)], capture_output=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError(f"quilmmail parse {path} failed: {run.stderr.decode(errors='replace')}")
    parsed = json.loads(run.stdout)
    attachments = []

    def walk(parts):
        for part in parts:
            if part.get("fileName"):
                attachments.append([part["mimeType"].lower(), part["fileName"]])
            walk(part.get("parts", []))

    walk(parsed.get("parts", []))
    return {
        "from": norm_header(parsed.get("from")),
        "subject": norm_header(parsed.get("subject")),
        "to": addresses(parsed.get("to", [])),
        "cc": addresses(parsed.get("cc", [])),
        "date": parsed.get("date"),
        "body": norm_text(parsed.get("body")),
        "attachments": sorted(attachments),
    }


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    quilmmail, corpus = sys.argv[1], pathlib.Path(sys.argv[2])
    files = sorted(corpus.glob("*.eml"))
    if not files:
        print(f"no messages in {corpus}")
        return 1
    failures = 0
    compared = 0
    for path in files:
        ours = our_view(quilmmail, path)
        theirs = python_view(path.read_bytes())
        for field in ("from", "subject", "to", "cc", "date", "body", "attachments"):
            compared += 1
            if ours[field] == theirs[field]:
                continue
            reason = EXPECTED.get((path.name, field))
            if reason:
                print(f"expected difference {path.name} {field}: {reason}")
                continue
            failures += 1
            print(f"DIFFERENT {path.name} {field}:\n  quilmmail: {ours[field]!r}\n  python:    {theirs[field]!r}")
    passed = compared - failures
    print(f"{passed} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
