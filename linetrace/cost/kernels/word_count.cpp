// A word count with a shared hash table under a lock: the main thread
// writes a text of WORDS words (4,000,000 by default) drawn from a vocabulary
// of 5,000, and THREADS threads (2 by default) each count the words of a share
// of it into one open-addressed table, taking one mutex around each word.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>

#define KERNEL "word_count"
#include "kernel.h"

namespace {

constexpr long vocabulary = 5000, slots = 8192, most_threads = 64;
long words = 4000000, threads = 2;
char *text;
long text_length;

struct entry {
	char word[8];
	long count;
} table[slots];
pthread_mutex_t table_lock = PTHREAD_MUTEX_INITIALIZER;

unsigned long
hash(const char *w, long n)
{
	unsigned long h = 14695981039346656037ul;
	for (long i = 0; i < n; i++)
		h = (h ^ static_cast<unsigned char>(w[i])) * 1099511628211ul;
	return h;
}

void
count_word(const char *w, long n)
{
	pthread_mutex_lock(&table_lock);
	unsigned long s = hash(w, n) % slots;
	while (table[s].count != 0 &&
	    (std::strncmp(table[s].word, w, n) != 0 || table[s].word[n] != 0))
		s = (s + 1) % slots;
	if (table[s].count == 0)
		std::memcpy(table[s].word, w, n);
	table[s].count++;
	pthread_mutex_unlock(&table_lock);
}

// Counts the words that start in this thread's share of the text.
void *
count_share(void *arg)
{
	const long me = reinterpret_cast<long>(arg);
	long i = text_length / threads * me;
	const long last =
	    me == threads - 1 ? text_length : i + text_length / threads;
	while (i > 0 && i < text_length && text[i - 1] != ' ')
		i++;
	while (i < last) {
		long n = 0;
		while (text[i + n] != ' ')
			n++;
		count_word(text + i, n);
		i += n + 1;
	}
	return nullptr;
}

}  // namespace

int
main(int argc, char **argv)
{
	if (argc > 3) {
		std::fprintf(stderr, "usage: word_count [WORDS [THREADS]]\n");
		return 2;
	}
	if (argc > 1)
		words = whole("count of words", argv[1], 1, 1L << 32);
	if (argc > 2)
		threads = whole("count of threads", argv[2], 1, most_threads);
	// Each word 1 to 3 letters, a space after each.
	text = new char[words * 4];
	for (long k = 0; k < words; k++) {
		unsigned long v =
		    (static_cast<unsigned long>(k) * 0x9e3779b97f4a7c15ul >>
			33) %
		    vocabulary;
		do {
			text[text_length++] = static_cast<char>('a' + v % 26);
			v /= 26;
		} while (v != 0);
		text[text_length++] = ' ';
	}
	pthread_t t[most_threads];
	for (long i = 0; i < threads; i++) {
		start(&t[i], count_share, reinterpret_cast<void *>(i));
	}
	for (long i = 0; i < threads; i++)
		pthread_join(t[i], nullptr);
	long distinct = 0, total = 0;
	const entry *top = nullptr;
	for (const entry &e : table) {
		if (e.count == 0)
			continue;
		distinct++;
		total += e.count;
		if (top == nullptr || e.count > top->count ||
		    (e.count == top->count &&
			std::strcmp(e.word, top->word) < 0))
			top = &e;
	}
	std::printf("%ld words, %ld distinct, most often '%s' (%ld times)\n",
	    total, distinct, top != nullptr ? top->word : "",
	    top != nullptr ? top->count : 0L);
	delete[] text;
	return 0;
}
