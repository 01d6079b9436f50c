"""The piped cases: the bytes that go in, and the characters charcode must
answer with, in order, as (byte echoed, value reported).

Every case's input ends when the pipe closes, so every expected output ends
with one last prompt and the line feed that closes it, and exit status 0.
A Windows pipe ends at the first byte 26; what the program answers there
follows from its rule (model.py), which must agree with every row here.
"""

# Distinct marks show which byte of a long line a cycle took.
ALPHABET = b"abcdefghijklmnopqrstuvwxyz"


def marks(n):
    return (ALPHABET * (n // len(ALPHABET) + 1))[:n]


# Lines of every length from 1 to 700, each of one mark, 246,050 bytes in all:
# far past the 64 KiB that the program reads at a time, so that lines
# straddle the end of its buffer.  A line of n marks is answered once for
# each 256 of them begun.
LENGTHS = range(1, 701)
LONG = b"".join(ALPHABET[n % 26:n % 26 + 1] * n + b"\n" for n in LENGTHS)
LONG_ANSWERS = [(ALPHABET[n % 26:n % 26 + 1], ALPHABET[n % 26])
                for n in LENGTHS for _ in range(-(-n // 256))]

# The typed dialogue: the lines that lockstep sends one at a time, that the
# terminal test and Wine's console type, and that the traced runs take at
# once, in order, each with the answers it must bring, as in CASES; what a
# pipe, a terminal or a console shows of them is drawn from the answers.
# Each line is entered (a line feed, or Enter) when its end is b"\n"; one
# with no end is sent as it is (by Ctrl-D at a terminal), and answered at
# once; Wine's console has no such key, and enters it.  A byte past ASCII
# is typed at a console as its Latin-1 character.
TYPED = [
    # what                                          line            end     answers
    ("A is answered with 65",                       b"A",           b"\n",  [(b"A", 65)]),
    ("an empty line gets nothing",                  b"",            b"\n",  []),
    ("a blank line gets nothing",                   b" \t ",        b"\n",  []),
    ("'  dog' is answered for d, 100",              b"  dog",       b"\n",  [(b"d", 100)]),
    ("é, byte 233, is answered -23",                b"\xe9",        b"\n",  [(b"\xe9", -23)]),
    # The second cycle takes the 257th character from the line already
    # read, and nothing waits for more.
    ("300 characters get answers for the 1st and the 257th, then it waits",
                                                    marks(300),     b"\n",  [(b"a", 97), (b"w", 119)]),
    # The most it may drop, with no line end: nothing more is awaited.
    ("a and the 255 characters it may drop, with no line end, are answered at once",
                                                    b"a" + b"b" * 255, b"", [(b"a", 97)]),
]

# The input of the runs whose writes are traced: the typed lines, each
# with its line feed.
TRACED = b"".join(line + b"\n" for _, line, _, _ in TYPED)

CASES = [
    # name                                  input                       answers
    ("letter",                              b"A\n",                     [(b"A", 65)]),
    ("word: the rest is dropped",           b"dog\n",                   [(b"d", 100)]),
    ("leading blanks",                      b"   x\n",                  [(b"x", 120)]),
    ("leading tabs and blanks",             b"\t \ty\n",                [(b"y", 121)]),
    ("empty line",                          b"\n",                      []),
    ("blank-only lines",                    b" \t \n\n\t\n",            []),
    ("blank lines before a letter",         b"\n \n\tq\n",              [(b"q", 113)]),
    ("all six whitespace bytes skipped",    b" \t\n\v\f\rz\n",          [(b"z", 122)]),
    ("digit is a character",                b"7\n",                     [(b"7", 55)]),
    ("minus sign, the 5 dropped",           b"-5\n",                    [(b"-", 45)]),
    ("only the first of p q r",             b"p q r\n",                 [(b"p", 112)]),
    ("several lines",                       b"A\nbc\n Z\n",             [(b"A", 65), (b"b", 98), (b"Z", 90)]),
    ("byte 127",                            b"\x7f\n",                  [(b"\x7f", 127)]),
    ("byte 128",                            b"\x80\n",                  [(b"\x80", -128)]),
    ("byte 233",                            b"\xe9\n",                  [(b"\xe9", -23)]),
    ("byte 255",                            b"\xff\n",                  [(b"\xff", -1)]),
    ("bytes some locales call blank",       b"\x85\n\xa0\n\x1c\n\x1f\n",
        [(b"\x85", -123), (b"\xa0", -96), (b"\x1c", 28), (b"\x1f", 31)]),
    ("control bytes 1, 7, 8 and 27",        b"\x01\n\x07\n\x08\n\x1b\n",
        [(b"\x01", 1), (b"\x07", 7), (b"\x08", 8), (b"\x1b", 27)]),
    ("byte 0",                              b"\x00\n",                  [(b"\x00", 0)]),
    ("byte 26",                             b"\x1a\n",                  [(b"\x1a", 26)]),
    ("byte 26 inside the dropped part",     b"a\x1ab\nc\n",             [(b"a", 97), (b"c", 99)]),
    ("byte 26 between lines",               b"A\n\x1a\nB\n",            [(b"A", 65), (b"\x1a", 26), (b"B", 66)]),
    ("line feed ends the discard",          b"ab\ncd\n",                [(b"a", 97), (b"c", 99)]),
    ("byte 255 inside the dropped part",    b"a\xff\xffb\nc\n",         [(b"a", 97), (b"c", 99)]),
    ("byte 0 inside the dropped part",      b"a\x00b\nc\n",             [(b"a", 97), (b"c", 99)]),
    ("carriage return before line feed",    b"k\r\nm\n",                [(b"k", 107), (b"m", 109)]),
    ("carriage return inside the dropped part", b"k\rx\nm\n",           [(b"k", 107), (b"m", 109)]),
    ("256 marks: one answer",               marks(256) + b"\n",         [(b"a", 97)]),
    ("256 marks, then a line",              marks(256) + b"\nQ\n",      [(b"a", 97), (b"Q", 81)]),
    ("300 marks: the 1st and the 257th",    marks(300) + b"\nQ\n",      [(b"a", 97), (b"w", 119), (b"Q", 81)]),
    ("600 marks with no line feed",         marks(600),
        [(b"a", 97), (b"w", 119), (b"s", 115)]),
    ("no final line feed",                  b"A",                       [(b"A", 65)]),
    ("blanks, then the end",                b"  \t",                    []),
    ("no input at all",                     b"",                        []),
    ("lines past the input buffer",         LONG,                       LONG_ANSWERS),
]
