"""The commands a file of plain sh runs, as boot.scenarios reads a step
file: each command word with its line and its arguments, and the functions
the file defines.

shfmt parses the file as POSIX sh and prints its syntax tree (--to-json);
this walks the tree. Every simple command is one, wherever it stands: in a
pipe or list, a function, if/for/while/case, or $(...) and backquotes, in
double quotes, a here-document or a redirection too; assignments before a
command and redirections are not its words. It does not see: a string run
by eval, sh -c or su -c, the command exec, command, setpriv or xargs is
given, or what an alias stands for; a command word that is an expansion
("$KVS_COMMAND") is handed back as written, for the caller to resolve.
"""

import collections
import functools
import json
import re
import subprocess

# One command: its word as written (quotes removed, an expansion as is), its
# arguments (the same), the line it starts on, and whether a word of it was
# an expansion whose count of words sh decides ("$@", $*, an unquoted $x).
Command = collections.namedtuple("Command", "word args line spread")

EXPANSIONS = {"ParamExp", "CmdSubst", "ArithmExp"}
# What a backslash keeps its meaning before, inside double quotes.
QUOTED_ESCAPE = re.compile(r"\\([$`\"\\])")
ESCAPE = re.compile(r"\\(.)", re.DOTALL)


class ParseError(Exception):
    pass


def _word(source, word):
    """(text, spread) of a Word of the tree: its text with quotes and
    backslashes removed, each expansion as written."""
    text, spread = "", False
    for part in word["Parts"]:
        kind = part["Type"]
        if kind == "Lit":
            text += ESCAPE.sub(r"\1", part["Value"])
        elif kind == "SglQuoted":
            text += part["Value"]
        elif kind == "DblQuoted":
            for inner in part["Parts"]:
                if inner["Type"] == "Lit":
                    text += QUOTED_ESCAPE.sub(r"\1", inner["Value"])
                else:
                    text += _written(source, inner)
                    spread |= inner["Type"] == "ParamExp" and inner["Param"]["Value"] == "@"
        else:
            text += _written(source, part)
            spread |= kind in EXPANSIONS  # unquoted: sh splits it into any number of words
    return text, spread


def _written(source, node):
    return source[node["Pos"]["Offset"]:node["End"]["Offset"]].decode("utf-8")


def _walk(source, node, commands, functions):
    if isinstance(node, list):
        for item in node:
            _walk(source, item, commands, functions)
        return
    if not isinstance(node, dict):
        return
    kind = node.get("Type")
    if kind == "CallExpr" and node.get("Args"):
        words = [_word(source, w) for w in node["Args"]]
        commands.append((node["Args"][0]["Pos"]["Offset"],
                         Command(words[0][0], [text for text, _ in words[1:]], node["Args"][0]["Pos"]["Line"],
                                 any(spread for _, spread in words))))
    elif kind == "FuncDecl":
        functions.add(node["Name"]["Value"])
    for key, value in node.items():
        if isinstance(value, (dict, list)):
            _walk(source, value, commands, functions)


@functools.lru_cache(maxsize=None)
def _tree(text):
    """shfmt's tree of TEXT, kept: boot.scenarios reads each step file once
    for every row that steps into it, and a run of shfmt costs more than
    the walk."""
    parsed = subprocess.run(["shfmt", "--to-json", "-ln", "posix"], input=text.encode("utf-8"), capture_output=True)
    if parsed.returncode:
        why = parsed.stderr.decode("utf-8", "replace").strip()
        m = re.match(r"(\d+):\d+: (.*)", why, re.DOTALL)
        raise ParseError(f"line {m.group(1)}: {m.group(2)}" if m else why or f"shfmt exited {parsed.returncode}")
    return json.loads(parsed.stdout)


def read(text):
    """(commands, functions) of sh TEXT: every Command, those inside
    substitutions too, in the order they are written, and the names of the
    functions it defines."""
    commands, functions = [], set()
    _walk(text.encode("utf-8"), _tree(text), commands, functions)
    return [c for _, c in sorted(commands, key=lambda pair: pair[0])], functions
