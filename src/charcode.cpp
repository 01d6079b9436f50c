// charcode: answers each typed character with its value as a signed number.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
	static const char prompt[] = "Write your character: ";
	static const char middle[] = " in integer equal to ";
	// After the character, 255 bytes at most are dropped: one by getc(),
	// then up to 254 by fgets(), which keeps a byte of its buffer for the
	// NUL.
	char rest[255];
	// The byte, the middle text, the longest value ("-128"), "." and a
	// line feed.
	char report[1 + (sizeof middle - 1) + 4 + 1 + 1];

	// Unbuffered, each of the three writes of a cycle goes out whole and at
	// once: the prompt before the program waits, each line end of the
	// report before the next read.  Nothing is ever left pending.  Without
	// that the dialogue cannot be kept, so the program does not start.
	if (std::setvbuf(stdout, nullptr, _IONBF, 0) != 0)
		return EXIT_FAILURE;
	// Input from a pipe or file is read in large blocks, not in glibc's
	// 4 KiB; with no buffer given, glibc would ignore the size.  Should
	// this fail, the default buffer reads the same bytes, only slower.
	static char input[1 << 16];
	(void)std::setvbuf(stdin, input, _IOFBF, sizeof input);

	for (;;) {
		if (std::fputs(prompt, stdout) == EOF)
			return EXIT_FAILURE;

		// Whitespace is blank, tab, line feed, vertical tab, form feed
		// and carriage return, whatever the locale says.
		int ch;
		do
			ch = std::getc(stdin);
		while (ch == ' ' || (ch >= '\t' && ch <= '\r'));
		if (ch == EOF) {
			// Input has ended, or failed: close the prompt line and
			// stop.  An ended pipe or file never yields more; a
			// terminal could, after Ctrl-D, but the end a person
			// typed is taken as meant.
			if (std::fputc('\n', stdout) == EOF)
				return EXIT_FAILURE;
			break;
		}
		// Drop the rest of the line.  Most lines hold just the one
		// character, so the next byte is taken alone, and fgets() drops
		// what follows it only when that was not the line end.
		const int next = std::getc(stdin);
		if (next != '\n' && next != EOF && std::fgets(rest, sizeof rest, stdin) == nullptr) {
			// Nothing more came: the end of input is met again by
			// the next cycle's read, and a failed read is looked for
			// once this character is answered.
		}

		// The byte is echoed as read; its value is taken as signed
		// whatever the signedness of plain char.  The report is built by
		// hand, which costs less than snprintf() would.
		const auto value = static_cast<signed char>(ch);
		char *p = report;
		*p++ = static_cast<char>(ch);
		std::memcpy(p, middle, sizeof middle - 1);
		p += sizeof middle - 1;
		p = std::to_chars(p, report + sizeof report, int{value}).ptr;
		*p++ = '.';
		*p++ = '\n';
		const auto n = static_cast<std::size_t>(p - report);
		// Three writes a cycle, not one: on the unbuffered stream each
		// call is a write of its own, so the report line goes out before
		// the empty line does, as a flush after each line end would have
		// it.  The tests hold each write to its bytes.
		if (std::fwrite(report, 1, n, stdout) != n ||
		    std::fputc('\n', stdout) == EOF)
			return EXIT_FAILURE;
		// A failed read ends the dialogue once its character is
		// answered.  fgets() returns what it got before a read failed,
		// so only the stream's error flag tells.
		if (std::ferror(stdin))
			break;
	}

	// Some file systems report a failed write only when the file is
	// closed.  A failure is told by the exit status alone: nothing is
	// ever written on standard error, whose reader may not expect it.
	if (std::fclose(stdout) != 0 || std::ferror(stdin))
		return EXIT_FAILURE;
	return EXIT_SUCCESS;
}
