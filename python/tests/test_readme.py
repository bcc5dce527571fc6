"""README.md's Python examples print what README.md says they print.

A code block of README.md (indented by four spaces, or fenced) that parses as
Python and states an output is run as it stands, statement by statement. An
output is stated as a trailing comment that is a Python literal or a tuple of
literals, on an expression statement:

    stats.sigma, stats.chosen_lam    # 20.55, 0.0363

A number must be what the value rounds to at the digits written (20.55 is
any value in [20.545, 20.555)); any other literal must equal the value. In a
block that states an output every expression statement must state one, so
that a value left without its figure fails too.
"""
import ast
import io
import math
import re
import tokenize
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def code_blocks(text):
    """(first line number, source) of every code block of the Markdown text."""
    lines = text.split("\n")
    blocks, i = [], 0
    while i < len(lines):
        fence = re.match(r"^(\s*)(```|~~~)", lines[i])
        if fence:
            start, i = i + 1, i + 1
            while i < len(lines) and not lines[i].strip().startswith(fence.group(2)):
                i += 1
            indent = len(fence.group(1))
            blocks.append((start + 1, "\n".join(l[indent:] for l in lines[start:i])))
            i += 1
            continue
        if lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            start = i
            while i < len(lines) and (lines[i].startswith("    ") or not lines[i].strip()):
                i += 1
            while not lines[i - 1].strip():
                i -= 1
            blocks.append((start + 1, "\n".join(l[4:] for l in lines[start:i])))
            continue
        i += 1
    return blocks


def comments(source):
    """Line number -> the text of the comment ending that line."""
    found = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            found[token.start[0]] = token.string[1:].strip()
    return found


def stated_output(comment):
    """The literals a comment states, as (source text, value) pairs, or None."""
    try:
        node = ast.parse(comment, mode="eval").body
    except SyntaxError:
        return None
    elements = node.elts if isinstance(node, ast.Tuple) else [node]
    stated = []
    for element in elements:
        if isinstance(element, ast.UnaryOp) and isinstance(element.op, ast.USub) \
                and isinstance(element.operand, ast.Constant):
            value = -element.operand.value
        elif isinstance(element, ast.Constant):
            value = element.value
        else:
            return None
        stated.append((ast.get_source_segment(comment, element), value))
    return stated


def agrees(value, text, stated):
    """Whether value prints as the stated literal text at its digits."""
    if isinstance(stated, bool) or not isinstance(stated, (int, float)):
        return value == stated
    if isinstance(stated, int) and not re.search(r"[.eE]", text):
        return value == stated
    try:
        value = float(value)
    except (TypeError, ValueError):
        return False
    if not math.isfinite(value):
        return False
    mantissa, _, exponent = text.lower().lstrip("-").partition("e")
    decimals = len(mantissa.partition(".")[2])
    if exponent:
        return float(f"{value:.{decimals}e}") == float(text)
    return f"{value:.{decimals}f}" == text.replace("+", "")


def examples():
    """The blocks of README.md that are Python and state an output."""
    found = []
    for line, source in code_blocks(README.read_text()):
        try:
            tree = ast.parse(source)
        except SyntaxError:
            continue
        notes = comments(source)
        if any(isinstance(s, ast.Expr) and stated_output(notes.get(s.end_lineno, "")) is not None
               for s in tree.body):
            found.append(pytest.param(line, source, tree, notes, id=f"README.md:{line}"))
    return found


EXAMPLES = examples()


def test_the_readme_states_the_output_of_a_python_example():
    assert EXAMPLES, f"{README} has no Python block with a stated output to check"


@pytest.mark.parametrize("first_line, source, tree, notes", EXAMPLES)
def test_the_readme_example_prints_what_the_readme_says(first_line, source, tree, notes,
                                                        tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    faults = []
    for statement in tree.body:
        line = first_line + statement.lineno - 1
        text = ast.get_source_segment(source, statement)
        if not isinstance(statement, ast.Expr):
            exec(compile(ast.Module([statement], []), f"README.md:{line}", "exec"), namespace)
            continue
        value = eval(compile(ast.Expression(statement.value), f"README.md:{line}", "eval"),
                     namespace)
        stated = stated_output(notes.get(statement.end_lineno, ""))
        if stated is None:
            faults.append(f"line {line}: `{text}` gives {value!r} but states no output")
            continue
        values = value if isinstance(value, tuple) and len(stated) > 1 else (value,)
        if len(values) != len(stated) or not all(
                agrees(v, t, s) for v, (t, s) in zip(values, stated)):
            shown = ", ".join(str(v) for v in values)
            said = ", ".join(t for t, _ in stated)
            faults.append(f"line {line}: `{text}` gives {shown}; README.md says {said}")
    assert not faults, "README.md's example and the code disagree:\n" + "\n".join(faults)
