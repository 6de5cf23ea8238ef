// The program's calls of sigaction and signal, wherever they are made (the
// shared runtime defines them, as it does malloc & co): where the runtime
// catches a signal that ends a run in the place of the default action the
// program left, the program is told that default action, as it would be
// untraced.  A library that installs a handler only where it finds none,
// as a terminal library does to restore the terminal, then installs its
// own.  Asking for the default action again leaves the runtime's handler
// standing for it; a handler of the program's own takes its place, and
// the default asked for later is caught again.  In the shared runtime
// only: a static program sees the runtime's handlers.
#include "thread.h"

#include <cerrno>
#include <csignal>

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
// The parameters are named as the C library's declaration names them.
int
sigaction(int __sig, const struct sigaction *__act, struct sigaction *__oact)
{
	return linetrace::program_sigaction(__sig, __act, __oact);
}

// As the C library's signal, with BSD's meaning: the handler's own signal
// blocked while it runs, and the calls it interrupts restarted.
sighandler_t
signal(int __sig, sighandler_t __handler)
{
	const int sig = __sig;
	if (__handler == SIG_ERR) {
		errno = EINVAL;
		return SIG_ERR;
	}
	struct sigaction act {};
	struct sigaction old {};
	act.sa_handler = __handler;
	sigemptyset(&act.sa_mask);
	if (sig > 0 && sig < NSIG)
		sigaddset(&act.sa_mask, sig);
	act.sa_flags = SA_RESTART;
	if (sigaction(sig, &act, &old) != 0)
		return SIG_ERR;
	return old.sa_handler;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

}  // extern "C"
