"""The timing rule every bench uses: the best of several runs, so that a
busy machine slows a measure down as little as possible."""

import time


def best_of(fn, repeat=5, number=1):
    """Shortest time of one call of `fn`, over `repeat` runs of `number` calls."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        best = min(best, (time.perf_counter() - start) / number)
    return best
