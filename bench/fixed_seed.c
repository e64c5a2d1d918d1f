/* Preloaded into tshark for the instruction counts only: the host seeds its
 * hash tables with g_random_int() and Lua seeds its string hashes with the
 * time, so the same run counts a few tenths of a percent more or fewer
 * instructions each time.  With the seed taken from DORV_BENCH_SEED, a fixed
 * clock, a start-up that waits without waking, the same paths and address
 * randomisation off, a run repeats within a few hundredths of a percent
 * (the host's allocator settles in one of a few states); the benchmark takes
 * the median over several seeds.
 *
 * The host's maps multiply each key's hash by the seed and keep the top bits
 * of the product as the slot.  A multiplier that is even, or whose top four
 * bits are all clear or all set (0 and 1 among them), leaves the small hashes
 * of integer keys and the shared top bits of pointers in a few slots: the
 * tables degenerate into lists, and a run costs about twice the instructions.
 * Such a seed is refused here; bench/run.py refuses any other seed whose
 * count stands out from the rest. */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static int spreads_keys(unsigned int seed)
{
    unsigned int top = seed >> 28;
    return (seed & 1) && top != 0 && top != 0xF;
}

unsigned int g_random_int(void)
{
    const char *text = getenv("DORV_BENCH_SEED");
    unsigned int seed = text ? (unsigned int) strtoul(text, NULL, 0) : 0x9E3779B9u;
    if (!spreads_keys(seed)) {
        fprintf(stderr, "fixed_seed: DORV_BENCH_SEED=%s would make the host's hash tables degenerate: "
                        "give an odd seed with its top four bits neither all clear nor all set\n", text);
        _exit(2);
    }
    return seed;
}

time_t time(time_t *t)
{
    if (t)
        *t = 1700000000;
    return 1700000000;
}

/* The host registers its dissectors in a thread of its own while the main
 * thread waits for it, waking every so often (g_async_queue_timeout_pop):
 * how often depends on the clock, and with it how the two threads' memory
 * interleaves, which moves every later hash table a little.  Waiting
 * without waking makes the start-up the same in every run. */
typedef struct _GAsyncQueue GAsyncQueue;
void *g_async_queue_pop(GAsyncQueue *queue);

void *g_async_queue_timeout_pop(GAsyncQueue *queue, unsigned long long timeout)
{
    (void) timeout;
    return g_async_queue_pop(queue);
}
