#!/usr/bin/env python3
"""Checks the manual pages against the programs' own help texts.

Usage: man_test.py TOLVEK_CLI TOLVEK_SERVER TOLVEK_CLI_PAGE TOLVEK_SERVER_PAGE

The help is the reference: every command, option and environment variable it
lists must be described in the page, an option with a value in the help must
show a value in the page and a switch none, the help's "(default ...)" must
reappear in the page's paragraph, and the page may describe no option that
the help lacks. Both pages must render with man and groff without a warning
and have the sections a reader looks for. Every problem is printed; the exit
code is 1 when there is any.
"""
import re
import shutil
import subprocess
import sys

problems = []


def problem(text):
    problems.append(text)


def run(*args):
    out = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if out.returncode != 0:
        problem(f"{' '.join(args)} exited with {out.returncode}: {out.stderr.strip()}")
    return out.stdout


# --- the help texts -------------------------------------------------------

def help_options(text):
    """Option listing lines ("  -name" or "  -name type", then the
    description) -> {name: (has_value, default phrase or None)}."""
    options = {}
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = re.fullmatch(r"  -([A-Za-z0-9][A-Za-z0-9-]*)(?: (\S+))?", line)
        if not m:
            continue
        desc = lines[i + 1].strip() if i + 1 < len(lines) else ""
        d = re.search(r"\((default[^()]*)\)$", desc)
        options[m.group(1)] = (m.group(2) is not None, d.group(1).replace('"', "") if d else None)
    return options


def help_environment(text):
    names, inside = [], False
    for line in text.splitlines():
        if line.startswith("Environment:"):
            inside = True
        elif inside and line and not line.startswith(" "):
            inside = False
        elif inside:
            m = re.match(r"  ([A-Z][A-Z0-9_]+)", line)
            if m:
                names.append(m.group(1))
    return names


# --- the pages ------------------------------------------------------------

def roff_args(rest):
    return [a[1:-1] if a.startswith('"') else a for a in re.findall(r'"[^"]*"|\S+', rest)]


def roff_text(line):
    """The text a line of a page shows, without fonts; None for requests that
    show no text (.TP, .PP, ...)."""
    if line.startswith('.\\"'):
        return None
    if line.startswith("."):
        m = re.match(r"\.(\w+)\s*(.*)", line)
        if not m:
            return None
        macro, rest = m.groups()
        if macro in ("B", "I"):
            text = " ".join(roff_args(rest))
        elif re.fullmatch(r"[BIR]{2}", macro):
            text = "".join(roff_args(rest))
        else:
            return None
    else:
        text = line
    text = re.sub(r"\\f[BIRP]", "", text)
    return text.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def page_sections(path):
    """{heading: [(tag, body)]} for every .SH and .SS heading, with the
    tagged paragraphs (.TP) under it."""
    sections, heading, items, state = {}, None, None, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.rstrip("\n")
            m = re.match(r"\.S[HS] (.*)", line)
            if m:
                heading = " ".join(roff_args(m.group(1)))
                items = sections.setdefault(heading, [])
                state = None
                continue
            if items is None:
                continue
            if line == ".TP":
                state = "tag"
                continue
            if re.match(r"\.(PP|P|LP|RS|EX)\b", line):
                state = None
                continue
            text = roff_text(line)
            if text is None:
                continue
            if state == "tag":
                items.append([text, ""])
                state = "body"
            elif state == "body":
                items[-1][1] += " " + text
    return {h: [(t, " ".join(b.split())) for t, b in v] for h, v in sections.items()}


def page_options(sections, heading, where):
    items = sections.get(heading)
    if items is None:
        problem(f"{where}: no section {heading!r}")
        return {}
    options = {}
    for tag, body in items:
        m = re.fullmatch(r"-([A-Za-z0-9][A-Za-z0-9-]*)(?: (\S+))?", tag)
        if not m:
            problem(f"{where}, {heading}: the entry {tag!r} is not an option")
            continue
        options[m.group(1)] = (m.group(2) is not None, body)
    return options


def compare_options(help_text, sections, heading, where):
    want = help_options(help_text)
    if not want:
        problem(f"{where}: the help lists no option at all:\n{help_text}")
    have = page_options(sections, heading, where)
    for name, (valued, default) in want.items():
        if name not in have:
            problem(f"{where}: -{name} is in the help but not under {heading!r}")
            continue
        page_valued, body = have[name]
        if valued != page_valued:
            kind = "takes a value" if valued else "is a switch"
            problem(f"{where}: -{name} {kind} in the help, not in the page")
        if default and default not in body:
            problem(f"{where}: the help says ({default}) for -{name}; the page says: {body}")
    for name in have:
        if name not in want:
            problem(f"{where}: the page describes -{name}, which the help does not list")


def check_page(path, where, sections):
    for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXAMPLES",
                    "ENVIRONMENT", "EXIT STATUS", "FILES", "SEE ALSO"):
        if heading not in sections:
            problem(f"{where}: no {heading} section")
    if not sections.get("EXIT STATUS"):
        problem(f"{where}: EXIT STATUS lists no code")
    env = {"LC_ALL": "C.UTF-8", "MANWIDTH": "80", "PATH": "/usr/bin:/bin"}
    out = subprocess.run(["man", "--warnings", "-l", path], env=env, capture_output=True,
                         text=True, timeout=30)
    if out.returncode != 0 or out.stderr:
        problem(f"{where}: man -l: exit {out.returncode}: {out.stderr.strip()}")
    if "EXIT STATUS" not in out.stdout:
        problem(f"{where}: man -l rendered no EXIT STATUS:\n{out.stdout[:400]}")
    if shutil.which("groff"):
        out = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", path], capture_output=True,
                             text=True, timeout=30)
        if out.returncode != 0 or out.stderr:
            problem(f"{where}: groff -ww: exit {out.returncode}: {out.stderr.strip()}")


def environment_in_page(help_text, sections, where):
    names = help_environment(help_text)
    if not names:
        problem(f"{where}: the help lists no environment variable")
    tags = {tag for tag, _ in sections.get("ENVIRONMENT", [])}
    for name in names:
        if name not in tags:
            problem(f"{where}: {name} is in the help but not under ENVIRONMENT")


def main():
    cli, server, cli_page, server_page = sys.argv[1:5]

    sections = page_sections(cli_page)
    check_page(cli_page, "tolvek-cli.1", sections)
    usage = run(cli, "help")
    # The usage lines, up to the examples, which repeat commands.
    commands = sorted(set(re.findall(r"^  tolvek-cli (\w+)", usage.split("Examples:")[0], re.M)))
    if not commands:
        problem(f"tolvek-cli help lists no command:\n{usage}")
    page_commands = sorted(tag.split()[0] for tag, _ in sections.get("COMMANDS", []))
    if commands != page_commands:
        problem(f"tolvek-cli.1: COMMANDS describes {page_commands}, the help lists {commands}")
    for command in commands:
        if command in ("send", "receive"):
            compare_options(run(cli, "help", command), sections, f"Options of {command}",
                            f"tolvek-cli {command}")
    environment_in_page(usage, sections, "tolvek-cli.1")

    sections = page_sections(server_page)
    check_page(server_page, "tolvek-server.8", sections)
    usage = run(server, "-help")
    compare_options(usage, sections, "OPTIONS", "tolvek-server")
    environment_in_page(usage, sections, "tolvek-server.8")

    for p in problems:
        print("FAIL:", p)
    if problems:
        return 1
    print("man pages agree with the help texts")
    return 0


if __name__ == "__main__":
    sys.exit(main())
