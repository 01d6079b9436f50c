"""What charcode writes for a list of answers, in every medium a test reads
it through: a pipe, a Windows pipe, a terminal with its echo, the rows of a
screen.  Every check draws its expected output from here, so the texts
stand here once."""

import model

PROMPT = b"Write your character: "
# The line feed that closes the last prompt when input ends.
ENDED = b"\n"


def report(byte, value):
    """One answer: the report line and the empty line after it."""
    return byte + b" in integer equal to " + str(value).encode() + b".\n\n"


def replies(answers):
    """What the program writes once a line has come in: each answer, and
    the prompt after it."""
    return b"".join(report(byte, value) + PROMPT for byte, value in answers)


def pipe(answers):
    """A whole run through pipes, input given at once and then closed."""
    return PROMPT + replies(answers) + ENDED


def crlf(text):
    """Line ends as a Windows pipe and a terminal write them."""
    return text.replace(b"\n", b"\r\n")


def windows_pipe(data):
    """(input, output) of a whole run through Windows pipes: the input with
    CR LF line ends, and the output in text mode, for the answers that the
    program's rule gives to what it reads."""
    return crlf(data), crlf(pipe(model.windows_answers(data)))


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
