"""What charcode writes for a list of answers, in every medium a test reads
it through: a pipe, a Windows pipe, a terminal with its echo, the rows of a
screen.  Every check draws its expected output from here, so the texts
stand here once."""

import model

PROMPT = b"Write your character: "
# The line feed that closes the last prompt when input ends.
ENDED = b"\n"


def report_line(byte, value):
    """One answer's line: the byte, the text, the value."""
    return byte + b" in integer equal to " + str(value).encode() + b".\n"


def report(byte, value):
    """One answer: the report line and the empty line after it."""
    return report_line(byte, value) + b"\n"


def writes_due(answers):
    """A whole run, input given at once and then closed, as the writes the
    program makes: the prompt; for each answer its report line, the empty
    line and the next prompt; and the line feed that closes the last
    prompt."""
    made = [PROMPT]
    for byte, value in answers:
        made += [report_line(byte, value), b"\n", PROMPT]
    return made + [ENDED]


def cut_short(answers):
    """A whole run that a failed read ends after its last answer: no prompt
    follows it."""
    return b"".join(writes_due(answers)[:-2])


def replies(answers):
    """What the program writes once a line has come in: each answer, and
    the prompt after it."""
    return b"".join(writes_due(answers)[1:-1])


def pipe(answers):
    """A whole run through pipes, input given at once and then closed."""
    return b"".join(writes_due(answers))


def crlf(text):
    """Line ends as a Windows pipe and a terminal write them."""
    return text.replace(b"\n", b"\r\n")


def windows_pipe(answers):
    """A whole run through Windows pipes: text mode writes each line feed as
    CR LF."""
    return crlf(pipe(answers))


def windows_run(data):
    """(input, output) of a whole run through Windows pipes for `data`: the
    input with CR LF line ends, and what the rule answers to what the
    program reads."""
    return crlf(data), windows_pipe(model.windows_answers(data))


def entered(echo, answers):
    """What a terminal shows once a line is typed and entered: the line,
    echoed, then the answers and prompts that it brings."""
    return echo + b"\n" + replies(answers)


def typed(echo, answers):
    """The same, as a terminal writes it, with CR LF line ends."""
    return crlf(entered(echo, answers))


def rows(text, width=80):
    """`text` as a screen `width` columns wide shows it: long lines wrapped,
    blanks at the ends of rows not shown."""
    shown = []
    for line in text.split("\n"):
        shown += [line[i:i + width].rstrip() for i in range(0, len(line), width)] or [""]
    return shown
