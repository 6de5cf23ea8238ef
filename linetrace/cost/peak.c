// peak FILE COMMAND [ARG...]: runs COMMAND and writes to FILE how it ended
// ("exit N" or "signal N") and its peak resident memory in KB.  The
// benchmark runs every program through it because the kernel keeps, for
// each process, the largest size it ever had, across exec: a program
// forked from the benchmark's interpreter would count the interpreter's
// pages as its own.  Forked from this small program, it counts about a
// megabyte of them.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int
main(int argc, char **argv)
{
	if (argc < 3) {
		fprintf(stderr, "usage: peak FILE COMMAND [ARG...]\n");
		return 2;
	}
	pid_t pid = fork();
	if (pid < 0) {
		fprintf(stderr, "peak: cannot fork: %s\n", strerror(errno));
		return 1;
	}
	if (pid == 0) {
		execvp(argv[2], argv + 2);
		fprintf(stderr, "peak: cannot run %s: %s\n", argv[2],
		    strerror(errno));
		_exit(127);
	}
	int status;
	struct rusage usage;
	while (wait4(pid, &status, 0, &usage) < 0)
		if (errno != EINTR) {
			fprintf(stderr, "peak: cannot wait for %s: %s\n",
			    argv[2], strerror(errno));
			return 1;
		}
	FILE *out = fopen(argv[1], "w");
	if (out == NULL) {
		fprintf(stderr, "peak: cannot write %s: %s\n", argv[1],
		    strerror(errno));
		return 1;
	}
	if (WIFSIGNALED(status))
		fprintf(
		    out, "signal %d %ld\n", WTERMSIG(status), usage.ru_maxrss);
	else
		fprintf(
		    out, "exit %d %ld\n", WEXITSTATUS(status), usage.ru_maxrss);
	if (fclose(out) != 0) {
		fprintf(stderr, "peak: cannot write %s: %s\n", argv[1],
		    strerror(errno));
		return 1;
	}
	return 0;
}
