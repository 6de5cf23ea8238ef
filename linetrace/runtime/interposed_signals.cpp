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

#include <csignal>

using linetrace::program_handles;
using linetrace::stands_for_default;

namespace {

bool
asks_default(const struct sigaction *act)
{
	return act != nullptr && act->sa_handler == SIG_DFL &&
	    (act->sa_flags & SA_SIGINFO) == 0;
}

}  // namespace

extern "C" {

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
// The parameters are named as the C library's declaration names them.
int
sigaction(int __sig, const struct sigaction *__act, struct sigaction *__oact)
{
	const int sig = __sig;
	const struct sigaction *const act = __act;
	struct sigaction *const old = __oact;
	struct sigaction left {};
	if (!stands_for_default(sig, &left)) {
		const int done = __sigaction(sig, act, old);
		if (done == 0 && asks_default(act) &&
		    linetrace::is_ending_signal(sig))
			linetrace::catch_ending_signal(sig);
		return done;
	}
	if (!asks_default(act) && act != nullptr) {
		if (__sigaction(sig, act, nullptr) != 0)
			return -1;
		program_handles(sig);
	}
	if (old != nullptr)
		*old = left;
	return 0;
}

// As the C library's signal, with BSD's meaning: the handler's own signal
// blocked while it runs, and the calls it interrupts restarted.
sighandler_t
signal(int __sig, sighandler_t __handler)
{
	const int sig = __sig;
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
