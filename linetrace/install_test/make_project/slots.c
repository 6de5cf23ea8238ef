/* Two threads count in adjacent slots of one array, each slot its own
 * thread's: the line they lie in is falsely shared. */
#include <pthread.h>
#include <sched.h>
#include <stdatomic.h>

/* A line of their own: the turn beside them would make the line truly
 * shared. */
static _Alignas(64) volatile int slots[16];
/* The two take turns, a stretch of counting each, so that the line changes
 * hands between them however the machine schedules them. */
static _Alignas(64) atomic_int turn;

static void *
count(void *arg)
{
	volatile int *slot = arg;
	int me = (int)(slot != &slots[0]);
	for (int round = 0; round < 100; round++) {
		while (atomic_load(&turn) != me)
			sched_yield();
		for (int i = 0; i < 10000; i++)
			*slot = *slot + 1; /* the falsely shared line */
		atomic_store(&turn, 1 - me);
	}
	return 0;
}

int
main(void)
{
	pthread_t a;
	pthread_t b;
	if (pthread_create(&a, 0, count, (void *)&slots[0]) != 0 ||
	    pthread_create(&b, 0, count, (void *)&slots[1]) != 0)
		return 2;
	pthread_join(a, 0);
	pthread_join(b, 0);
	return slots[0] == 1000000 && slots[1] == 1000000 ? 0 : 1;
}
