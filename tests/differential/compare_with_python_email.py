#!/usr/bin/env python3
"""Parses every message of a corpus with `quilmmail parse --json` and with Python's email
package, and compares what a reader sees: From, Subject, To, Cc, Date, the body text and the
attachments with their types and file names.

Two modes:
- the fixtures (tests/data/mail, *.eml): differences our parser has on purpose are listed in
  EXPECTED, each with its reason; any other difference fails.
- --corpus: every message file under CORPUS_DIR (*.eml, *.raw, *.txt, as
  scripts/fetch-mail-corpus unpacks them). Each difference is put in a class (CLASSES); the
  report counts the messages per class and shows a few of each. Classes marked defensible are
  differences we keep on purpose (tests/differential/README.md says why); any other class, or a
  message quilmmail fails on, fails the run.

usage: compare_with_python_email.py QUILMMAIL CORPUS_DIR
       compare_with_python_email.py --corpus [--jobs N] [--examples N] QUILMMAIL CORPUS_DIR
"""
import collections
import concurrent.futures
import datetime
import email
import email.header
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
    ("body_8bit_no_charset.eml", "body"):
        "8-bit text without a charset is read by the fallback order (UTF-8, then the legacy "
        "charset of the user's language) instead of showing U+FFFD",
    ("body_utf8_declared_invalid_byte.eml", "body"):
        "a byte that is not UTF-8 in UTF-8 text is read in the legacy charset of the user's "
        "language, so a Latin-1 letter stays readable",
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
    legacy = email.message_from_bytes(raw, policy=email.policy.compat32)

    def all_values(name):
        # The modern header parser refuses some broken fields; the legacy one reads them.
        try:
            return [str(v) for v in msg.get_all(name, [])]
        except (ValueError, TypeError, AttributeError, IndexError):
            return [str(email.header.make_header(email.header.decode_header(str(v))))
                    for v in legacy.get_all(name, [])]

    view = {
        "from": norm_header((all_values("From") or [""])[0]),
        "subject": norm_header((all_values("Subject") or [""])[0]),
        "to": addresses(all_values("To")),
        "cc": addresses(all_values("Cc")),
    }
    try:
        date = msg["Date"].datetime if msg["Date"] is not None else None
        if date is not None and date.tzinfo is None:
            # A date without a zone: both sides read it as UTC (RFC 5322's -0000).
            date = date.replace(tzinfo=datetime.timezone.utc)
        view["date"] = date.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ") if date else None
    except (AttributeError, TypeError, ValueError, IndexError, OverflowError):
        view["date"] = None
    try:
        body = msg.get_body(preferencelist=("plain",))
        view["body"] = norm_text(body.get_content()) if body is not None else ""
    except (LookupError, ValueError, AttributeError, TypeError, AssertionError):
        view["body"] = ""
    attachments = []
    types = set()
    for part in msg.walk():
        types.add(part.get_content_type())
        try:
            name = part.get_filename()
        except (TypeError, ValueError, AttributeError):
            name = None
        if name:
            attachments.append([part.get_content_type(), name])
    view["attachments"] = sorted(attachments)
    view["_types"] = types
    return view


def our_view(quilmmail, path):
    run = subprocess.run([quilmmail, "parse", "--json", str(path)], capture_output=True, timeout=60)
    if run.returncode != 0:
        raise RuntimeError(f"quilmmail parse {path} failed: {run.stderr.decode(errors='replace')}")
    parsed = json.loads(run.stdout)
    warnings = [w["text"] for w in parsed.get("warnings", [])]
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
        "_warnings": warnings,
    }


FIELDS = ("from", "subject", "to", "cc", "date", "body", "attachments")

# Class name -> (defensible, description). classify() names the class of one difference.
CLASSES = {
    "from-kept-as-written": (True, "From shows the header as sent; Python re-renders it"),
    "html-only-body": (True, "a message with no text/plain part shows its HTML as the text; "
                             "Python's get_body(plain) finds nothing"),
    "date-python-unreadable": (True, "we read a Date form Python's parser gives up on"),
    "readable-8bit-text": (True, "8-bit text with a wrong or missing charset read by the "
                                 "fallback order; Python shows U+FFFD or raw escapes"),
    "header-text-as-written": (True, "a header decoded from encoded words differs only in "
                                     "whitespace or quoting Python adds or drops"),
    "attachment-name-source": (True, "the Content-Type name parameter wins over the "
                                     "Content-Disposition filename"),
    "address-list": (False, "the set of To/Cc addresses differs"),
    "date": (False, "both read the Date field, to different times"),
    "date-unreadable": (False, "Python reads a Date field we cannot"),
    "subject": (False, "Subject differs"),
    "from": (False, "From differs"),
    "body-missing": (False, "Python finds a text we show empty"),
    "body": (False, "the text differs"),
    "attachments": (False, "the attachments differ"),
    "parse-failed": (False, "quilmmail parse failed"),
    "python-failed": (True, "Python's email package raised on the message; nothing to compare"),
}


def squash(text):
    return "".join(ch for ch in text if ch.isalnum())


def classify(field, ours, theirs, raw_types):
    if field == "from":
        if addresses([ours["from"]]) == addresses([theirs["from"]]) and addresses([ours["from"]]):
            return "from-kept-as-written"
        if squash(ours["from"]) == squash(theirs["from"]):
            return "header-text-as-written"
        return "from"
    if field == "subject":
        if squash(ours["subject"]) == squash(theirs["subject"]):
            return "header-text-as-written"
        if "\ufffd" in theirs["subject"] or "=?" in theirs["subject"]:
            return "readable-8bit-text"
        return "subject"
    if field in ("to", "cc"):
        return "address-list"
    if field == "date":
        if theirs["date"] is None:
            return "date-python-unreadable"
        if ours["date"] is None:
            return "date-unreadable"
        return "date"
    if field == "body":
        if not theirs["body"] and "text/html" in raw_types and "text/plain" not in raw_types:
            return "html-only-body"
        if not ours["body"]:
            return "body-missing"
        if "\ufffd" in theirs["body"] or any(w.startswith("message text:") for w in ours["_warnings"]):
            if squash(ours["body"].encode("ascii", "ignore").decode()) == \
                    squash(theirs["body"].encode("ascii", "ignore").decode()):
                return "readable-8bit-text"
        return "body"
    if field == "attachments":
        ours_types = sorted(t for t, _ in ours["attachments"])
        theirs_types = sorted(t for t, _ in theirs["attachments"])
        if ours_types == theirs_types:
            return "attachment-name-source"
        return "attachments"
    return field


def compare_one(quilmmail, path):
    """(path, [(field, class, ours, theirs)]) for one message."""
    raw = path.read_bytes()
    try:
        ours = our_view(quilmmail, path)
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as error:
        return path, [("all", "parse-failed", str(error)[:200], "")]
    try:
        theirs = python_view(raw)
    except Exception as error:  # Python's own parser failing is not ours to judge
        return path, [("all", "python-failed", "", repr(error)[:200])]
    found = []
    for field in FIELDS:
        if ours[field] != theirs[field]:
            found.append((field, classify(field, ours, theirs, theirs["_types"]), ours[field], theirs[field]))
    return path, found


def run_corpus(quilmmail, corpus, jobs, examples):
    files = sorted(p for p in corpus.rglob("*")
                   if p.is_file() and p.suffix in (".eml", ".raw", ".txt"))
    if not files:
        print(f"no messages in {corpus}")
        return 1
    by_class = collections.defaultdict(list)
    clean = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for path, found in pool.map(lambda p: compare_one(quilmmail, p), files):
            if not found:
                clean += 1
            for field, cls, ours, theirs in found:
                by_class[cls].append((path.relative_to(corpus), field, ours, theirs))
    print(f"{len(files)} messages, {clean} without any difference")
    failing = 0
    for cls in sorted(by_class, key=lambda c: (CLASSES.get(c, (False,))[0], c)):
        defensible, description = CLASSES.get(cls, (False, cls))
        cases = by_class[cls]
        messages = len({str(c[0]) for c in cases})
        print(f"\n[{'defensible' if defensible else 'DIFFERENT'}] {cls}: {messages} message(s) - {description}")
        for name, field, ours, theirs in cases[:examples]:
            print(f"  {name} {field}:\n    quilmmail: {str(ours)[:160]!r}\n    python:    {str(theirs)[:160]!r}")
        if not defensible:
            failing += messages
    print(f"\n{len(files) - failing} passed, {failing} failed")
    return 1 if failing else 0


def main():
    args = sys.argv[1:]
    if args and args[0] == "--corpus":
        jobs, examples = 2, 3
        args = args[1:]
        while args and args[0] in ("--jobs", "--examples"):
            if args[0] == "--jobs":
                jobs = int(args[1])
            else:
                examples = int(args[1])
            args = args[2:]
        if len(args) != 2:
            print(__doc__)
            return 2
        return run_corpus(args[0], pathlib.Path(args[1]), jobs, examples)
    if len(args) != 2:
        print(__doc__)
        return 2
    return run_fixtures(args[0], pathlib.Path(args[1]))


def run_fixtures(quilmmail, corpus):
    files = sorted(corpus.glob("*.eml"))
    if not files:
        print(f"no messages in {corpus}")
        return 1
    failures = 0
    compared = 0
    for path in files:
        ours = our_view(quilmmail, path)
        theirs = python_view(path.read_bytes())
        for field in FIELDS:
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
