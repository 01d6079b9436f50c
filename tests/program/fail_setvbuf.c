/* Preloaded into charcode by the setvbuf test: setvbuf() fails for the
 * stream that FAIL_SETVBUF names, "stdout" or "stdin", and works as usual
 * otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int setvbuf(FILE *stream, char *buf, int mode, size_t size)
{
	const char *name = stream == stdout ? "stdout" : stream == stdin ? "stdin" : "";
	const char *failing = getenv("FAIL_SETVBUF");
	int (*real)(FILE *, char *, int, size_t);

	if (failing && strcmp(failing, name) == 0)
		return EOF;
	*(void **)&real = dlsym(RTLD_NEXT, "setvbuf");
	return real(stream, buf, mode, size);
}
