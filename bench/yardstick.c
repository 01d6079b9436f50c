/*
 * The floor for charcode's cycle: the same dialogue written straight on
 * read(2) and write(2), with the three writes per cycle that its flushes
 * demand, a 64 KiB input buffer and memchr for the discard.  It exists to
 * be timed against; it is not the product.
 */
#include <errno.h>
#include <string.h>
#include <unistd.h>

static char in[65536];
static size_t pos, len;

static int
fill(void)
{
	ssize_t n;

	do
		n = read(0, in, sizeof in);
	while (n < 0 && errno == EINTR);
	if (n <= 0)
		return 0;
	pos = 0;
	len = (size_t)n;
	return 1;
}

static int
put(const char *s, size_t n)
{
	return write(1, s, n) == (ssize_t)n;
}

int
main(void)
{
	/* charcode's texts, written again: the yardstick is a program of its
	 * own, in C, and bench/run.py checks that it writes charcode's bytes for
	 * every workload before it times one. */
	static const char prompt[] = "Write your character: ";
	static const char mid[] = " in integer equal to ";
	char out[64], digits[4], *p;
	size_t left, n;
	int c, v;
	char *nl;

	for (;;) {
		if (!put(prompt, sizeof prompt - 1))
			return 1;
		for (;;) {
			if (pos == len && !fill())
				return !put("\n", 1);
			c = (unsigned char)in[pos++];
			if (c != ' ' && (c < '\t' || c > '\r'))
				break;
		}
		for (left = 255; left > 0; left -= n) {
			if (pos == len && !fill())
				break;
			n = len - pos < left ? len - pos : left;
			if ((nl = memchr(in + pos, '\n', n)) != NULL) {
				pos = (size_t)(nl - in) + 1;
				break;
			}
			pos += n;
		}

		p = out;
		*p++ = (char)c;
		memcpy(p, mid, sizeof mid - 1);
		p += sizeof mid - 1;
		v = (signed char)c;
		if (v < 0) {
			*p++ = '-';
			v = -v;
		}
		n = 0;
		do
			digits[n++] = (char)('0' + v % 10);
		while ((v /= 10) > 0);
		while (n > 0)
			*p++ = digits[--n];
		*p++ = '.';
		*p++ = '\n';
		if (!put(out, (size_t)(p - out)) || !put("\n", 1))
			return 1;
	}
}
