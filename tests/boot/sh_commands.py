"""The commands a file of plain sh runs, as boot.scenarios reads a step
file: each command word with its line and its arguments, and the functions
the file defines.

The reading is simple and says what it does not see. It splits words as sh
does (quotes, backslashes, comments, ${...}, $((...)), the operators ; & |
&& || ;; ( ) and the redirections, whose targets are not commands); it
knows the reserved words (if, then, elif, else, fi, for, in, do, done,
while, until, case, esac, {, }, !), leading assignments (NAME=value cmd)
and function definitions (name() { ... }); and it reads the commands
inside $(...) and `...`, in double quotes too. It does not see: the body
of a here-document, a string run by eval, sh -c or su -c, the command
exec, command, setpriv or xargs is given, or what an alias stands for; a
command word that is an expansion ("$KVS_COMMAND") is handed back as
written, for the caller to resolve.
"""

import collections
import re

# One command: its word as written (quotes removed, an expansion as is), its
# arguments (the same), the line it starts on, and whether a word of it was
# an expansion whose count of words sh decides ("$@", $*, an unquoted $x).
Command = collections.namedtuple("Command", "word args line spread")

OPERATORS = ("&&", "||", ";;", "<<-", "<<", ">>", ">&", "<&", ">|", "<>", ";", "&", "|", "(", ")", "<", ">")
REDIRECTIONS = {"<<-", "<<", ">>", ">&", "<&", ">|", "<>", "<", ">"}
SEPARATORS = {"&&", "||", ";;", ";", "&", "|", "(", ")", "\n"}
OPENING = {"if", "then", "elif", "else", "do", "while", "until", "!", "{", "}"}
CLOSING = {"fi", "done", "esac"}
ASSIGNMENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*=")


class ParseError(Exception):
    pass


class _Word:
    def __init__(self, line):
        self.text, self.line, self.quoted, self.expansion, self.spread = "", line, False, False, False


def _skip_balanced(text, i, opening, closing):
    """The index after the closing that matches an opening at text[i - 1]."""
    depth = 1
    while i < len(text) and depth:
        depth += text[i] == opening
        depth -= text[i] == closing
        i += 1
    if depth:
        raise ParseError(f"no {closing!r} to close {opening!r}")
    return i


class _Scanner:
    def __init__(self, text):
        self.text, self.i, self.line = text, 0, 1
        self.commands = []  # of the substitutions, found while scanning

    def substitution(self, closing):
        """The tokens of $(...) or `...`, from self.i to its closing, whose
        commands join self.commands."""
        tokens = self.tokens(closing)
        self.commands += commands_of(tokens)

    def dollar(self, word):
        t, i = self.text, self.i  # t[i] == "$"
        word.expansion = True
        if t.startswith("$((", i):
            self.i = _skip_balanced(t, i + 3, "(", ")") + 1
        elif t.startswith("$(", i):
            self.i = i + 2
            self.substitution(")")
        elif t.startswith("${", i):
            self.i = _skip_balanced(t, i + 2, "{", "}")
        else:
            m = re.compile(r"\$([A-Za-z_][A-Za-z0-9_]*|[0-9@*#?$!-])").match(t, i)
            self.i = m.end() if m else i + 1
            return t[i:self.i]
        return t[i:self.i]

    def tokens(self, closing=None):
        """[(kind, value, line)]: "word" with a _Word, "op" with its text,
        "newline"; up to closing (a ")" or "`" that ends a substitution)."""
        out, word, heredocs = [], None, []
        t = self.text

        def end_word():
            nonlocal word
            if word is not None:
                out.append(("word", word, word.line))
                word = None

        while self.i < len(t):
            c = t[self.i]
            if closing and c == closing and (closing == "`" or word is None or not word.text.endswith("\\")):
                end_word()
                self.i += 1
                return out
            if c == "\\":
                if t.startswith("\\\n", self.i):
                    self.line += 1
                else:
                    word = word or _Word(self.line)
                    word.text += t[self.i + 1:self.i + 2]
                self.i += 2
            elif c == "'":
                word = word or _Word(self.line)
                end = t.find("'", self.i + 1)
                if end < 0:
                    raise ParseError(f"line {self.line}: an unclosed '")
                word.text += t[self.i + 1:end]
                word.quoted = True
                self.line += t.count("\n", self.i, end)
                self.i = end + 1
            elif c == '"':
                word = word or _Word(self.line)
                word.quoted = True
                self.i += 1
                while True:
                    if self.i >= len(t):
                        raise ParseError(f"line {word.line}: an unclosed \"")
                    d = t[self.i]
                    if d == '"':
                        self.i += 1
                        break
                    if d == "\\":
                        word.text += t[self.i + 1:self.i + 2]
                        self.i += 2
                    elif d == "$":
                        spread = t.startswith('$@"', self.i)
                        word.text += self.dollar(word)
                        word.spread |= spread
                    elif d == "`":
                        self.i += 1
                        self.substitution("`")
                        word.expansion = True
                    else:
                        self.line += d == "\n"
                        word.text += d
                        self.i += 1
            elif c == "$":
                word = word or _Word(self.line)
                word.text += self.dollar(word)
                word.spread = True  # unquoted: sh splits it into any number of words
            elif c == "`":
                word = word or _Word(self.line)
                self.i += 1
                self.substitution("`")
                word.expansion = word.spread = True
            elif c == "#" and word is None:
                end = t.find("\n", self.i)
                self.i = len(t) if end < 0 else end
            elif c in " \t":
                end_word()
                self.i += 1
            elif c == "\n":
                end_word()
                out.append(("newline", "\n", self.line))
                self.line += 1
                self.i += 1
                for delimiter, strip in heredocs:
                    self.heredoc(delimiter, strip)
                heredocs = []
            else:
                op = next((o for o in OPERATORS if t.startswith(o, self.i)), None)
                if op is None:
                    word = word or _Word(self.line)
                    word.text += c
                    self.i += 1
                    continue
                if op in REDIRECTIONS and word is not None and word.text.isdigit() and not word.quoted:
                    word = None  # the descriptor of a redirection, 2>&1
                end_word()
                out.append(("op", op, self.line))
                self.i += len(op)
                if op in ("<<", "<<-"):
                    m = re.compile(r"[ \t]*(['\"]?)([A-Za-z_0-9]+)\1").match(t, self.i)
                    if not m:
                        raise ParseError(f"line {self.line}: a here-document without a delimiter")
                    heredocs.append((m.group(2), op == "<<-"))
                    self.i = m.end()
                    out.append(("word", _Word(self.line), self.line))  # its target, as for any redirection
        if closing:
            raise ParseError(f"no {closing!r} to close a substitution")
        end_word()
        return out

    def heredoc(self, delimiter, strip):
        t = self.text
        while self.i < len(t):
            end = t.find("\n", self.i)
            end = len(t) if end < 0 else end
            line = t[self.i:end]
            self.i, self.line = end + 1, self.line + 1
            if (line.lstrip("\t") if strip else line) == delimiter:
                return
        raise ParseError(f"a here-document without its {delimiter!r} line")


def commands_of(tokens):
    """The commands of a token list (see _Scanner.tokens), in order."""
    found = []
    expect, skip_to_separator, case = True, False, None  # case: None, "head" or "pattern"
    current = None
    n = 0
    while n < len(tokens):
        kind, value, line = tokens[n]
        n += 1
        if kind != "word":
            if value in REDIRECTIONS:
                n += 1  # its target
                continue
            if case == "pattern":
                if value == ")":
                    case, expect = None, True
                continue
            if value in SEPARATORS:
                current, expect, skip_to_separator = None, True, False
                if value == ";;":
                    case = "pattern"
            continue
        text = value.text
        literal = not value.expansion and not value.quoted
        if case == "head":
            if literal and text == "in":
                case = "pattern"
            continue
        if case == "pattern":
            if literal and text == "esac":
                case, expect = None, False
            continue
        if skip_to_separator:
            if literal and text == "do":
                skip_to_separator, expect = False, True
            continue
        if current is not None:
            current.args.append(text)
            current.spread[0] |= value.spread
            continue
        if not expect:
            continue
        if literal and text in OPENING:
            continue
        if literal and text in CLOSING:
            expect = False
            continue
        if literal and text == "for":
            skip_to_separator = True
            continue
        if literal and text == "case":
            case = "head"
            continue
        if not value.quoted and ASSIGNMENT.match(text):
            continue
        if (literal and n + 1 < len(tokens) and tokens[n][1] == "(" and tokens[n + 1][1] == ")"):
            found.append(("function", text, line))
            n += 2
            continue
        current = _Pending(text, line, value.spread)
        found.append(current)
    return [Command(p.word, p.args, p.line, p.spread[0]) if isinstance(p, _Pending) else p for p in found]


class _Pending:
    def __init__(self, word, line, spread):
        self.word, self.line, self.args, self.spread = word, line, [], [spread]


def read(text):
    """(commands, functions) of sh TEXT: every Command, those inside
    substitutions too, and the names of the functions it defines."""
    scanner = _Scanner(text)
    found = commands_of(scanner.tokens())
    commands = [c for c in found if isinstance(c, Command)] + scanner.commands
    functions = {name for kind, name, _ in (c for c in found if not isinstance(c, Command)) if kind == "function"}
    return sorted(commands, key=lambda c: c.line), functions
