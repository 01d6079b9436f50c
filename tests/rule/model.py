"""What charcode answers for any input, by the rules its README states, and
written from them, not from the program: the answers, in order, as (byte
echoed, value reported)."""

# Whitespace is these six bytes and no others, whatever the locale.
WHITESPACE = b" \t\n\v\f\r"
# After the character, at most this many bytes are dropped, up to and
# including the first line feed.
DROPPED = 255


def value(byte):
    """A byte read as a signed 8-bit number."""
    return byte - 256 if byte > 127 else byte


def answers(data):
    found = []
    i = 0
    while True:
        while i < len(data) and data[i] in WHITESPACE:
            i += 1
        if i >= len(data):
            return found
        found.append((data[i:i + 1], value(data[i])))
        i += 1
        end = data.find(b"\n", i, i + DROPPED)
        i = i + DROPPED if end < 0 else end + 1


def windows_answers(data):
    """The answers to `data` as a Windows pipe gives it: text mode reads
    each CR LF as the LF it stands for, and the input ends for good at its
    first Ctrl-Z (byte 26)."""
    return answers(data.split(b"\x1a", 1)[0])
