/* Preloaded into tshark for the instruction counts only: the host seeds its
 * hash tables with g_random_int() and Lua seeds its string hashes with the
 * time, so the same run counts a few tenths of a percent more or fewer
 * instructions each time.  With the seed taken from DORV_BENCH_SEED and a
 * fixed clock (and address randomisation off), a run repeats exactly; the
 * benchmark takes the median over several seeds. */
#include <stdlib.h>
#include <time.h>

unsigned int g_random_int(void)
{
    const char *seed = getenv("DORV_BENCH_SEED");
    return seed ? (unsigned int) strtoul(seed, NULL, 0) : 0x9E3779B9u;
}

time_t time(time_t *t)
{
    if (t)
        *t = 1700000000;
    return 1700000000;
}
